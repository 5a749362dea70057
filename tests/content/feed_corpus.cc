// feed_corpus: runs a corpus of feeds through the feed source (ws\feed.ws)
// and checks what the results page shows for each: how many rows, and the
// title, link and date of the first ones, as a browser shows them.
//
//   feed_corpus --run PS5X_RUN --content CONTENT --cases FOLDER [--verbose]
//
// FOLDER holds the feeds and cases.txt, which says how each is served and
// what must come out (its head explains the keys). Every feed is served from
// a loopback server of this process at http://127.0.0.1:PORT/feeds/FILE, and
// a fresh program folder with CONTENT's ws and res folders packed runs a
// source of kind "feed" on that address with PS5X_RUN, as the results page
// runs it. The rows are read from the page's HTML the way a browser shows
// them: the bytes as windows-1252 (the page's charset), references decoded,
// blanks folded.
//
// Any build and content can be measured (an older ps5x-run with its own
// content folder gives the figures before a change). Prints a line per case
// that is not right and the figures: cases, titles, links, dates and row
// counts right. Exit status 0 when every case is right, 1 otherwise, 2 for a
// usage or set-up error.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/pak_tool.h"
#include "platform/charset.h"
#include "platform/process.h"
#include "support/content_coding.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace {

using ps5x::test::HeaderList;
using ps5x::test::HttpExchange;

constexpr auto kRunLimit = std::chrono::seconds(90);

struct Case {
  std::string name;
  std::string file;
  std::string type;    // Content-Type ("" none)
  std::string coding;  // Content-Encoding to serve with ("" none)
  HeaderList headers;  // further header lines
  int status = 200;    // the answer's status line
  std::string reason = "OK";
  std::string source;  // extra statements for the source's entry
  std::optional<size_t> rows;
  std::map<std::string, std::string> want;  // title, link, date, title2 ..., error
  int line = 0;
};

// cases.txt: blocks of "key value" lines separated by empty lines; "#" lines
// are comments.
std::vector<Case> ReadCases(const std::string& path) {
  std::istringstream in(ps5x::test::ReadFile(path));
  std::vector<Case> cases;
  Case current;
  bool open = false;
  std::string line;
  int number = 0;
  auto finish = [&] {
    if (open) cases.push_back(current);
    current = Case();
    open = false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      finish();
      continue;
    }
    if (line[0] == '#') continue;
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (!open) current.line = number;
    open = true;
    if (key == "case")
      current.name = value;
    else if (key == "file")
      current.file = value;
    else if (key == "type")
      current.type = value;
    else if (key == "coding")
      current.coding = value;
    else if (key == "header") {
      const size_t colon = value.find(':');
      current.headers.emplace_back(value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 2));
    } else if (key == "status") {
      const size_t blank2 = value.find(' ');
      current.status = std::stoi(value.substr(0, blank2));
      current.reason = blank2 == std::string::npos ? std::string() : value.substr(blank2 + 1);
    } else if (key == "source")
      current.source += value + "\r\n";
    else if (key == "rows")
      current.rows = std::stoul(value);
    else
      current.want[key] = value;
  }
  finish();
  return cases;
}

// ---- What a browser shows ------------------------------------------------

// The page's bytes (windows-1252, with references) as the UTF-8 text a
// browser shows: references decoded, blanks (no-break spaces too) folded.
std::string Shown(std::string_view html) {
  std::string decoded;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '&') {
      const size_t semi = html.find(';', i);
      if (semi != std::string_view::npos && semi - i <= 10) {
        const std::string_view ref = html.substr(i + 1, semi - i - 1);
        char32_t cp = 0;
        if (ref == "amp")
          cp = '&';
        else if (ref == "lt")
          cp = '<';
        else if (ref == "gt")
          cp = '>';
        else if (ref == "quot")
          cp = '"';
        else if (ref.size() > 1 && ref[0] == '#')
          try {
            cp = char32_t(ref[1] == 'x' ? std::stoul(std::string(ref.substr(2)), nullptr, 16)
                                        : std::stoul(std::string(ref.substr(1))));
          } catch (const std::exception&) {
            cp = 0;  // no reference: the text as it is
          }
        if (cp != 0) {
          ps5x::platform::AppendUtf8(decoded, cp);
          i = semi;
          continue;
        }
      }
    }
    ps5x::platform::AppendUtf8(decoded, ps5x::platform::Cp1252CodePoint(uint8_t(c)));
  }
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const bool nbsp = decoded.compare(i, 2, "\xC2\xA0") == 0;
    if (decoded[i] == ' ' || decoded[i] == '\t' || decoded[i] == '\r' || decoded[i] == '\n' || nbsp) {
      if (nbsp) ++i;
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += decoded[i];
  }
  return out;
}

// The text of the first element of row whose start tag holds marker.
std::string Field(const std::string& row, const std::string& marker) {
  const size_t at = row.find(marker);
  if (at == std::string::npos) return {};
  const size_t open = row.find('>', at);
  const size_t close = row.find("</", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return Shown(std::string_view(row).substr(open + 1, close - open - 1));
}

std::map<std::string, std::string> ReadRow(const std::string& row) {
  std::map<std::string, std::string> fields;
  fields["title"] = Field(row, "class=\"title\"");
  const size_t href = row.find("href=\"");
  if (href != std::string::npos) {
    const size_t end = row.find('"', href + 6);
    fields["link"] = Shown(std::string_view(row).substr(href + 6, end - href - 6));
  }
  fields["date"] = Field(row, "class=\"date\"");
  fields["company"] = Field(row, "class=\"company\"");
  fields["place"] = Field(row, "class=\"place\"");
  return fields;
}

// ---- One case ------------------------------------------------------------

struct Outcome {
  std::vector<std::string> problems;
  std::map<std::string, bool> right;  // per checked key
};

Outcome RunCase(const Case& c, const std::string& folder, const std::string& casesDir, const std::string& run,
                ps5x::test::LoopbackHttpServer& server) {
  Outcome o;
  std::string body = ps5x::test::ReadFile(casesDir + "/" + c.file);
  HeaderList headers = c.headers;
  if (!c.type.empty()) headers.emplace_back("Content-Type", c.type);
  if (!c.coding.empty()) {
    body = ps5x::test::Encode(body, c.coding);
    headers.emplace_back("Content-Encoding", c.coding);
  }
  const std::string path = "/feeds/" + c.file;
  server.Route(path, ps5x::test::Reply(c.status, c.reason, body, headers));
  const std::string base = server.BaseUrl();
  auto expand = [&](std::string s) {
    for (size_t at; (at = s.find("@BASE@")) != std::string::npos;) s.replace(at, 6, base);
    return s;
  };

  const std::string script =
      "sources[0].id := \"t\";\r\nsources[0].name := \"Corpus\";\r\n"
      "sources[0].url := \"" +
      server.Url(path) + "\";\r\n" + c.source + "jsrc := 0;\r\nCALL \"ws\\feed.ws\";\r\n";
  ps5x::test::WriteFile(folder + "/case.ws", script);
  ps5x::platform::SpawnOptions options;
  options.pipeStdout = true;
  options.quietStderr = true;
  auto child =
      ps5x::platform::Process::Start({run, "--folder", folder, "--timeout", "60", folder + "/case.ws"}, options);
  if (!child.Started()) {
    o.problems.push_back("ps5x-run did not start");
    return o;
  }
  const auto page = child.ReadStdoutToEnd(kRunLimit);
  ps5x::platform::EndProcess(child.Pid());
  if (!page) {
    o.problems.push_back("ps5x-run gave no end of output in time");
    return o;
  }
  std::vector<std::map<std::string, std::string>> rows;
  std::string status;
  std::istringstream lines(*page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("<div class=\"job\"")) rows.push_back(ReadRow(line));
    if (line.starts_with("<p class=\"status")) status = Shown(line);
  }
  if (c.rows) {
    const bool ok = rows.size() == *c.rows;
    o.right["rows"] = ok;
    if (!ok) o.problems.push_back("rows: " + std::to_string(rows.size()) + ", want " + std::to_string(*c.rows));
  }
  for (const auto& [key, wantRaw] : c.want) {
    const std::string want = expand(wantRaw);
    std::string got;
    std::string field = key;
    size_t index = 0;
    if (key == "error") {
      got = status.find(want) != std::string::npos ? want : status;
    } else {
      if (!key.empty() && key.back() >= '2' && key.back() <= '9') {
        index = size_t(key.back() - '1');
        field = key.substr(0, key.size() - 1);
      }
      if (index < rows.size()) got = rows[index][field];
    }
    const bool ok = got == want;
    o.right[field] = o.right.count(field) ? o.right[field] && ok : ok;
    if (!ok) o.problems.push_back(key + ": \"" + got + "\", want \"" + want + "\"");
  }
  return o;
}

int Usage() {
  std::cerr << "usage: feed_corpus --run PS5X_RUN --content CONTENT --cases FOLDER [--verbose]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string run, content, casesDir;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") {
      verbose = true;
    } else if (i + 1 < argc && arg == "--run") {
      run = argv[++i];
    } else if (i + 1 < argc && arg == "--content") {
      content = argv[++i];
    } else if (i + 1 < argc && arg == "--cases") {
      casesDir = argv[++i];
    } else {
      return Usage();
    }
  }
  if (run.empty() || content.empty() || casesDir.empty()) return Usage();
  const std::vector<Case> cases = ReadCases(casesDir + "/cases.txt");
  if (cases.empty()) {
    std::cerr << "feed_corpus: no cases in " << casesDir << "/cases.txt\n";
    return 2;
  }

  ps5x::test::TempDir folder("ps5x-feed-corpus-");
  for (const char* sub : {"ws", "res"}) {
    std::ostringstream out, err;
    if (ps5x::archive::RunPakTool({"pack", content + "/" + sub, folder.File(std::string(sub) + ".pak")}, out, err) !=
        0) {
      std::cerr << "feed_corpus: packing " << sub << " failed: " << err.str();
      return 2;
    }
  }
  ps5x::test::LoopbackHttpServer server;

  std::map<std::string, std::pair<int, int>> tally;  // key: right, checked
  int casesRight = 0;
  for (const Case& c : cases) {
    const Outcome o = RunCase(c, folder.Path(), casesDir, run, server);
    for (const auto& [key, ok] : o.right) {
      tally[key].first += ok ? 1 : 0;
      tally[key].second += 1;
    }
    if (o.problems.empty()) {
      ++casesRight;
      if (verbose) std::cout << "ok   " << c.name << "\n";
      continue;
    }
    std::cout << "FAIL " << c.name << " (cases.txt:" << c.line << ", " << c.file << ")\n";
    for (const std::string& p : o.problems) std::cout << "       " << p << "\n";
  }
  auto percent = [](int a, int b) { return b == 0 ? 100.0 : 100.0 * a / b; };
  std::printf("cases right: %d of %zu (%.0f%%)\n", casesRight, cases.size(), percent(casesRight, int(cases.size())));
  for (const char* key : {"title", "link", "date", "company", "place", "rows", "error"}) {
    const auto it = tally.find(key);
    if (it == tally.end()) continue;
    std::printf("  %-6s right: %d of %d (%.0f%%)\n", key, it->second.first, it->second.second,
                percent(it->second.first, it->second.second));
  }
  return casesRight == int(cases.size()) ? 0 : 1;
}

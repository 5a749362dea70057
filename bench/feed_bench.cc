// A search through a feed source, measured the way a user meets it: whole
// processes. The feed is an RSS 2.0 job feed made here (deterministic: the
// same items for the same count, every description about 2 KB of escaped
// HTML, as job sites write them), served by nginx on 127.0.0.1. Pellar Scout
// reads it with ps5x-run running the results page over a program folder whose
// only source is of kind "feed" (the shipped content, packed as the content
// tests pack it); the yardstick is Python's feedparser (Debian's
// python3-feedparser) parsing the same file:
//   python3 -c 'import feedparser,sys; feedparser.parse(open(sys.argv[1],"rb").read())' FILE
// The two run in turn, round after round; the figures are the medians of
// their wall times and CPU times (user + system, from wait4), and our time
// over feedparser's. Every run of ours must write one row per item.
//
// Targets: at most 0.5 of feedparser's time on 9 408 items (about 20 MB); ten
// times the items (940 to 9 408) costs at most twelve times the time.
//
//   bench_feed [ITEMS ...] [--rounds N] [--runner PS5X-RUN]
//              (default: 125 250 500 940 1000 5000 9408 items, 5 rounds, the
//              ps5x-run built beside it; another runner, such as an older
//              build, measures that one in the same way)
//   bench_feed --write ITEMS FILE   only writes the feed
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "nginx_server.h"
#include "program_folder.h"

namespace {

using namespace ps5x;
namespace fs = std::filesystem;

using bench::ChildRun;
using bench::Median;
using bench::RunChild;

// Debian's interpreter, the one python3-feedparser is installed for (a
// python3 earlier on the PATH may not have it).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFeedparser = "import feedparser,sys; feedparser.parse(open(sys.argv[1],\"rb\").read())";
constexpr size_t kDescriptionBytes = 1900;

// xorshift32: the same numbers on every machine.
class Numbers {
 public:
  uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  template <size_t N>
  const char* Pick(const char* const (&words)[N]) {
    return words[Next() % N];
  }

 private:
  uint32_t x_ = 2463534242u;
};

constexpr const char* kWords[] = {"the",      "team",     "role",    "customer", "service",  "and",      "support",
                                  "office",   "we",       "are",     "looking",  "for",      "an",       "experienced",
                                  "clerk",    "to",       "join",    "our",      "growing",  "company",  "in",
                                  "with",     "data",     "records", "you",      "will",     "handle",   "orders",
                                  "invoices", "reports",  "daily",   "tasks",    "working",  "closely",  "alongside",
                                  "managers", "shift",    "hours",   "training", "provided", "benefits", "include",
                                  "pension",  "holidays", "parking", "on",       "site",     "flexible"};
constexpr const char* kTitles[] = {
    "Warehouse Clerk",          "Data Entry Clerk", "Accounts Clerk",   "Office Assistant",
    "Customer Service Adviser", "Payroll Clerk",    "Stock Controller", "Receptionist"};
constexpr const char* kCompanies[] = {"Northern Logistics Ltd", "Smith &amp; Sons", "Acme Retail",
                                      "Leeds Print Works",      "Harbour Foods",    "Pennine Insurance"};
constexpr const char* kPlaces[] = {"Leeds", "Bradford", "York", "Wakefield", "Harrogate", "Huddersfield"};
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// About kDescriptionBytes of prose in paragraphs. Plain text on purpose:
// feedparser cleans markup in descriptions, and escaped HTML there (as many
// job sites send it) doubles its time; the yardstick is its faster case.
std::string Description(Numbers& n) {
  std::string d;
  for (int w = 0; d.size() < kDescriptionBytes; ++w) {
    if (w > 0) d += w % 60 == 0 ? ".\n\n" : " ";
    d += n.Pick(kWords);
  }
  return d + ".";
}

std::string Feed(int items) {
  Numbers n;
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:job=\"urn:pellar-scout:bench:job\">\n<channel>\n"
      "<title>Benchmark jobs</title>\n<link>http://jobs.example.org/</link>\n"
      "<description>Jobs for the feed benchmark</description>\n";
  for (int i = 0; i < items; ++i) {
    const std::string id = std::to_string(100000 + i);
    const int day = 1 + int(n.Next() % 28);
    xml += "<item>\n<title>";
    xml += n.Pick(kTitles);
    xml += " (ref. " + id + ")</title>\n<link>http://jobs.example.org/job/" + id + "</link>\n";
    xml += "<guid isPermaLink=\"false\">job-" + id + "</guid>\n<pubDate>";
    xml += std::string(n.Pick(kDays)) + ", " + (day < 10 ? "0" : "") + std::to_string(day) +
           " Jun 2024 09:00:00 GMT</pubDate>\n<job:company>";
    xml += n.Pick(kCompanies);
    xml += "</job:company>\n<job:location>";
    xml += n.Pick(kPlaces);
    xml += "</job:location>\n<description>" + Description(n) + "</description>\n</item>\n";
  }
  xml += "</channel>\n</rss>\n";
  return xml;
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

struct Figures {
  double ourWall = 0, ourCpu = 0, peerWall = 0, peerCpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  int rounds = 5;
  std::string runner = PS5X_RUN_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--write" && i + 2 < argc) {
      const int items = std::atoi(argv[i + 1]);
      return items > 0 && WriteFile(argv[i + 2], Feed(items)) ? 0 : 1;
    }
    if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--runner" && i + 1 < argc)
      runner = argv[++i];
    else if (std::atoi(argv[i]) > 0)
      counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty()) counts = {125, 250, 500, 940, 1000, 5000, 9408};

  std::string tmpl = (fs::temp_directory_path() / "ps5x-bench-feed-XXXXXX").string();
  const std::string folder = std::string(::mkdtemp(tmpl.data())) + "/";
  fs::create_directories(folder + "www");
  const int port = bench::FreePort();
  int status = 0;
  std::map<int, Figures> figures;
  {
    bench::Nginx nginx(folder, port);
    if (!nginx.Running() || !bench::Accepts(port)) {
      std::fprintf(stderr, "bench_feed: nginx did not start (Debian package nginx)\n");
      fs::remove_all(folder);
      return 1;
    }
    if (!RunChild({kPython, "-c", "import feedparser"}).ok) {
      std::fprintf(stderr, "bench_feed: %s has no feedparser (Debian package python3-feedparser)\n", kPython);
      fs::remove_all(folder);
      return 1;
    }
    std::printf(
        "A search through a feed source (ps5x-run, results page) against feedparser, whole processes,\n"
        "median of %d rounds; ratio = our time / feedparser's\n",
        rounds);
    std::printf("%6s %8s %11s %11s %11s %11s %8s %8s\n", "items", "MB", "fp wall", "ps5x wall", "fp cpu", "ps5x cpu",
                "wall r", "cpu r");
    for (const int items : counts) {
      const std::string name = "feed-" + std::to_string(items) + ".xml";
      const std::string feed = folder + "www/" + name;
      const std::string program = folder + "program-" + std::to_string(items) + "/";
      const std::string page = folder + "page.htm";
      if (!WriteFile(feed, Feed(items)) ||
          !bench::MakeFeedProgramFolder(program, "http://127.0.0.1:" + std::to_string(port) + "/" + name,
                                        PS5X_PAK_BINARY, PS5X_CONTENT_DIR)) {
        std::fprintf(stderr, "bench_feed: could not prepare %d items\n", items);
        status = 1;
        continue;
      }
      // feedparser must read every item too, or it is no yardstick.
      const std::string entries = folder + "entries.txt";
      RunChild({kPython, "-c",
                "import feedparser,sys; print(len(feedparser.parse(open(sys.argv[1],\"rb\").read()).entries))", feed},
               entries);
      bool ok = std::atoi(ReadFile(entries).c_str()) == items;
      std::vector<double> ourWall, ourCpu, peerWall, peerCpu;
      for (int r = 0; r < rounds && ok; ++r) {
        const ChildRun ours =
            RunChild({runner, "--folder", program, "--timeout", "600", "--var", "Query.what=clerk", "--var",
                      "Query.where=leeds", std::string(PS5X_CONTENT_DIR) + "/html/results.htm"},
                     page);
        const ChildRun peer = RunChild({kPython, "-c", kFeedparser, feed});
        const std::string out = ReadFile(page);
        ok = ours.ok && peer.ok && Count(out, "<div class=\"job\"") == size_t(items) &&
             out.find(": " + std::to_string(items) + " results</li>") != std::string::npos;
        ourWall.push_back(ours.wall);
        ourCpu.push_back(ours.cpu);
        peerWall.push_back(peer.wall);
        peerCpu.push_back(peer.cpu);
      }
      fs::remove_all(program);
      const double megabytes = double(fs::file_size(feed)) / 1e6;
      fs::remove(feed);
      if (!ok) {
        std::fprintf(stderr, "bench_feed: %d items: a run failed or did not write every row\n", items);
        status = 1;
        continue;
      }
      Figures& f = figures[items];
      f = {Median(ourWall), Median(ourCpu), Median(peerWall), Median(peerCpu)};
      std::printf("%6d %8.1f %9.2f s %9.2f s %9.2f s %9.2f s %8.2f %8.2f\n", items, megabytes, f.peerWall, f.ourWall,
                  f.peerCpu, f.ourCpu, f.ourWall / f.peerWall, f.ourCpu / f.peerCpu);
      std::fflush(stdout);
    }
  }
  // Growth: our time for ten times the items (target: at most 12 times),
  // for every pair of counts about ten apart (940 and 9 408: 10.01).
  for (const auto& [small, a] : figures)
    for (const auto& [large, b] : figures) {
      const double times = double(large) / small;
      if (times < 9.9 || times > 10.1) continue;
      std::printf("%d -> %d items (x%.2f): our time x%.2f by wall, x%.2f by cpu\n", small, large, times,
                  b.ourWall / a.ourWall, b.ourCpu / a.ourCpu);
    }
  fs::remove_all(folder);
  return status;
}

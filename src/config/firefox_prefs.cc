#include "config/firefox_prefs.h"

#include <vector>

#include "platform/text.h"

namespace ps5x::config {

namespace {

using platform::Copy;
using platform::CopyFrom;

constexpr std::string_view kLineStart = "user_pref(\"";

// One line of the file with the bytes that ended it ("" for a last line
// without an end), so a rewrite can keep every other line byte for byte.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> SplitKeepingEnds(std::string_view s) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    size_t endLen = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    lines.push_back({s.substr(start, i - start), s.substr(i, endLen)});
    i += endLen - 1;
    start = i + 1;
  }
  if (start < s.size()) lines.push_back({s.substr(start), {}});
  return lines;
}

bool MatchesPref(std::string_view line, std::string_view name) {
  if (line.substr(0, kLineStart.size()) != kLineStart) return false;
  line.remove_prefix(kLineStart.size());
  return line.substr(0, name.size()) == name && line.substr(name.size(), 2) == "\",";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FindPrefValue(std::string_view prefsText, std::string_view name) {
  for (const Line& line : SplitKeepingEnds(prefsText)) {
    if (!MatchesPref(line.text, name)) continue;
    std::string v = CopyFrom(line.text, int64_t(name.size()) + 15);
    v = Copy(v, 1, int64_t(v.size()) - 2);
    size_t first = v.find_first_not_of('"');
    if (first == std::string::npos) return {};
    size_t last = v.find_last_not_of('"');
    return v.substr(first, last - first + 1);
  }
  return {};
}

std::string SetPrefValue(std::string_view prefsText, std::string_view name, std::string_view value,
                         std::string_view type) {
  const bool isString = platform::SameText(type, "string");
  std::string out;
  out.reserve(prefsText.size() + name.size() + value.size() + 32);
  bool replaced = false;
  const std::vector<Line> lines = SplitKeepingEnds(prefsText);
  for (const Line& line : lines) {
    if (!replaced && MatchesPref(line.text, name)) {
      replaced = true;
      out += Copy(line.text, 1, int64_t(name.size()) + 14);
      if (isString) {
        out += '"';
        out += value;
        out += "\");";
      } else {
        out += value;
        out += ");";
      }
    } else {
      out += line.text;
    }
    out += line.end;
  }
  if (replaced) return out;
  const std::string_view lineEnd = lines.empty() || lines.front().end.empty() ? "\n" : lines.front().end;
  if (!lines.empty() && lines.back().end.empty()) out += lineEnd;
  out += kLineStart;
  out += name;
  out += isString ? "\", \"" : "\", ";
  out += value;
  out += isString ? "\");" : ");";
  out += lineEnd;
  return out;
}

std::string DefaultProfileFolder(std::string_view profilesIniText, const std::string& profilesFolder) {
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
    std::string Get(std::string_view key) const {
      for (const auto& [k, v] : values)
        if (k == key) return v;
      return {};
    }
  };
  std::vector<Section> sections;
  for (const Line& raw : SplitKeepingEnds(profilesIniText)) {
    std::string_view line = Trim(raw.text);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      sections.push_back(
          {std::string(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)), {}});
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || sections.empty()) continue;
    sections.back().values.emplace_back(std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1))));
  }
  auto isProfile = [](const Section& s) {
    if (s.name.size() <= 7 || s.name.compare(0, 7, "Profile") != 0) return false;
    for (size_t i = 7; i < s.name.size(); ++i)
      if (!platform::IsDigit(s.name[i])) return false;
    return true;
  };
  // IsRelative=1 or 0 says it; without it, a path that begins with "/" is
  // absolute.
  auto resolve = [&](const std::string& path, std::string_view isRelative) {
    const bool relative = isRelative == "1" || (isRelative != "0" && path[0] != '/');
    return relative ? profilesFolder + "/" + path : path;
  };
  for (const Section& s : sections) {
    if (s.name.compare(0, 7, "Install") != 0) continue;
    std::string path = s.Get("Default");
    if (path.empty()) break;  // only the first install section counts
    for (const Section& p : sections)
      if (isProfile(p) && p.Get("Path") == path) return resolve(path, p.Get("IsRelative"));
    return resolve(path, {});
  }
  for (const Section& s : sections) {
    if (!isProfile(s) || s.Get("Default") != "1") continue;
    std::string path = s.Get("Path");
    if (path.empty()) continue;
    return resolve(path, s.Get("IsRelative"));
  }
  return {};
}

}  // namespace ps5x::config

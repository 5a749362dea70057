#include "desktop/desktop_apps.h"

#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::desktop {

using platform::FileContents;
using platform::FindExecutable;
using platform::LowerCase;
using platform::ReadFileStatus;
using platform::ReadWholeFile;

namespace {

// Larger association or desktop files than this are not read.
constexpr size_t kMaxDesktopFileBytes = 1024 * 1024;
// Desktop file ids looked at per lookup, at most (a long list is not a
// reason to read the whole disk).
constexpr size_t kMaxCandidates = 256;
// Dashes of an id tried as a sub-folder ("vendor-app.desktop" at
// "vendor/app.desktop"); real vendor prefixes are short.
constexpr size_t kMaxIdDashes = 8;

constexpr std::string_view kBrowserTypes[] = {"text/html", "x-scheme-handler/http"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn(group, key, value) for each "key=value" line of a desktop-style
// file; comments and blank lines are skipped.
template <typename Fn>
void ForEachEntry(std::string_view text, Fn fn) {
  std::string_view group;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      group = close == std::string_view::npos ? std::string_view() : line.substr(1, close - 1);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    fn(group, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
}

// The string escapes of a desktop entry value (\s \n \t \r \\).
std::string UnescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += v[i];
    }
  }
  return out;
}

// The Exec line's quoting: words separated by blanks; a word in double
// quotes may hold blanks, and there \" \` \$ \\ stand for the character.
std::vector<std::string> SplitExec(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) out.push_back(word);
  return out;
}

std::string ReadSmallFile(const std::string& path) {
  FileContents f = ReadWholeFile(path, kMaxDesktopFileBytes);
  return f.status == ReadFileStatus::kRead ? f.bytes : std::string();
}

struct Places {
  std::vector<std::string> listFiles;     // mimeapps.list files, in order
  std::vector<std::string> applications;  // applications folders, in order
};

Places LookupPlaces() {
  Places p;
  std::vector<std::string> desktops;
  for (const std::string& name : platform::CurrentDesktops()) desktops.push_back(LowerCase(name));
  auto addListFiles = [&](const std::string& folder) {
    for (const std::string& d : desktops) p.listFiles.push_back(folder + "/" + d + "-mimeapps.list");
    p.listFiles.push_back(folder + "/mimeapps.list");
  };
  addListFiles(platform::ConfigHome());
  for (const std::string& d : platform::ConfigDirs()) addListFiles(d);
  p.applications.push_back(platform::DataHome() + "/applications");
  for (const std::string& d : platform::DataDirs()) p.applications.push_back(d + "/applications");
  for (const std::string& a : p.applications) addListFiles(a);
  return p;
}

// The executable a desktop file id stands for, or "" when it is not
// installed (no such file in any applications folder, hidden, a TryExec or
// Exec program that is not there).
std::string ProgramOf(const std::string& id, const std::vector<std::string>& applications) {
  if (id.find('/') != std::string::npos || id.find("..") != std::string::npos) return {};
  // "vendor-app.desktop" may live at "vendor/app.desktop".
  std::vector<std::string> relative{id};
  for (size_t dash = id.find('-'); dash != std::string::npos && relative.size() <= kMaxIdDashes;
       dash = id.find('-', dash + 1)) {
    std::string sub = id;
    sub[dash] = '/';
    relative.push_back(sub);
  }
  for (const std::string& folder : applications) {
    for (const std::string& rel : relative) {
      FileContents f = ReadWholeFile(folder + "/" + rel, kMaxDesktopFileBytes);
      if (f.status != ReadFileStatus::kRead) continue;
      // The first folder that has the id decides, installed or not.
      DesktopEntry e = ParseDesktopEntry(f.bytes);
      if (!e.found || e.hidden) return {};
      if (!e.tryExec.empty() && FindExecutable(e.tryExec).empty()) return {};
      return FindExecutable(ExecProgram(e.exec));
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> MimeappsEntries(std::string_view text, std::string_view section, std::string_view mimeType) {
  std::vector<std::string> out;
  ForEachEntry(text, [&](std::string_view group, std::string_view key, std::string_view value) {
    if (group != section || key != mimeType) return;
    for (std::string& id : platform::SplitNonEmpty(value, ';')) {
      std::string t(Trim(id));
      if (!t.empty()) out.push_back(t);
    }
  });
  return out;
}

DesktopEntry ParseDesktopEntry(std::string_view text) {
  DesktopEntry e;
  ForEachEntry(text, [&](std::string_view group, std::string_view key, std::string_view value) {
    if (group != "Desktop Entry") return;
    e.found = true;
    if (key == "Hidden")
      e.hidden = value == "true";
    else if (key == "TryExec")
      e.tryExec = UnescapeValue(value);
    else if (key == "Exec")
      e.exec = SplitExec(UnescapeValue(value));
  });
  // A file whose group holds no key still has the group.
  if (!e.found && text.find("[Desktop Entry]") != std::string_view::npos) e.found = true;
  return e;
}

std::string ExecProgram(const std::vector<std::string>& exec) {
  size_t i = 0;
  if (i < exec.size() && (exec[i] == "env" || exec[i] == "/usr/bin/env")) {
    ++i;
    while (i < exec.size() && exec[i].find('=') != std::string::npos && exec[i][0] != '=') ++i;
  }
  return i < exec.size() ? exec[i] : std::string();
}

std::string DefaultWebBrowser() {
  const Places places = LookupPlaces();
  std::vector<std::string> lists;
  for (const std::string& f : places.listFiles) lists.push_back(ReadSmallFile(f));
  std::vector<std::string> caches;
  for (const std::string& a : places.applications) caches.push_back(ReadSmallFile(a + "/mimeinfo.cache"));

  size_t tried = 0;
  auto first = [&](const std::vector<std::string>& texts, std::string_view section) -> std::string {
    for (std::string_view type : kBrowserTypes)
      for (const std::string& text : texts)
        for (const std::string& id : MimeappsEntries(text, section, type)) {
          if (++tried > kMaxCandidates) return {};
          std::string exe = ProgramOf(id, places.applications);
          if (!exe.empty()) return exe;
        }
    return {};
  };
  std::string exe = first(lists, "Default Applications");
  if (exe.empty()) exe = first(lists, "Added Associations");
  if (exe.empty()) exe = first(caches, "MIME Cache");
  return exe;
}

}  // namespace ps5x::desktop

#include "platform/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "platform/text.h"

namespace ps5x::platform {

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, size_t(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  std::string folder = ::getcwd(buf, sizeof buf) ? buf : ".";
  if (folder.back() != '/') folder += '/';
  return folder;
}

bool FolderExists(const std::string& nativePath) {
  struct stat st;
  return ::stat(nativePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int64_t> FileModifiedSeconds(const std::string& nativePath) {
  struct stat st;
  if (nativePath.empty() || ::stat(nativePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return int64_t(st.st_mtime);
}

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of folder whose name equals name ignoring ASCII case, or name.
std::string MatchInFolder(const std::string& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return name;
  std::string found = name;
  while (dirent* e = ::readdir(dir)) {
    if (SameText(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool FileExists(const std::string& nativePath) { return Exists(nativePath); }

std::string NativePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || Exists(p)) return p;
  // Walk the components, mending the case of each one that is missing.
  std::string out;
  size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string::npos) slash = p.size();
    std::string comp = p.substr(i, slash - i);
    if (!comp.empty()) {
      std::string folder = out;
      if (!Exists(out + comp) && comp != "." && comp != "..") comp = MatchInFolder(folder, comp);
      out += comp;
    }
    if (slash < p.size()) out += '/';
    i = slash + 1;
  }
  return out;
}

bool HasParentStep(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool StaysInsideBase(std::string_view relative) {
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return false;
  return !HasParentStep(relative);
}

bool SafeToWriteBelow(const std::string& nativeBase, const std::string& nativePath) {
  char resolved[PATH_MAX];
  if (!::realpath(nativeBase.c_str(), resolved)) return false;
  std::string base = resolved;
  if (base.back() != '/') base += '/';
  struct stat st;
  if (::lstat(nativePath.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || (st.st_mode & 0111) != 0)) return false;
  // The deepest part of the path that exists, with its links followed.
  std::string existing = nativePath;
  while (!existing.empty() && ::lstat(existing.c_str(), &st) != 0) {
    const size_t slash = existing.rfind('/', existing.size() - 1);
    existing = slash == std::string::npos ? std::string() : existing.substr(0, slash);
  }
  if (existing.empty() || !::realpath(existing.c_str(), resolved)) return false;
  std::string real = resolved;
  if (S_ISDIR(st.st_mode) && real.back() != '/') real += '/';
  return real.starts_with(base);
}

bool ReplaceFile(const std::string& nativePath, std::string_view bytes) {
  ::unlink(nativePath.c_str());
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out.flush());
}

bool CreateFolders(const std::string& nativeFilePath) {
  size_t last = nativeFilePath.rfind('/');
  if (last == std::string::npos || last == 0) return true;
  for (size_t i = 1; i <= last; ++i) {
    if (nativeFilePath[i] != '/' && i != last) continue;
    std::string folder = nativeFilePath.substr(0, i == last ? last : i);
    if (folder.empty() || Exists(folder)) continue;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace ps5x::platform

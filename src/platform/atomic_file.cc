#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ps5x::platform {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

FileContents ReadWholeFile(const std::string& path, size_t maxBytes) {
  FileContents out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.status = errno == ENOENT || errno == ENOTDIR ? ReadFileStatus::kMissing : ReadFileStatus::kError;
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (size_t(st.st_size) > maxBytes) {
    ::close(fd);
    out.status = ReadFileStatus::kTooLarge;
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, size_t(n));
    // The file may grow while it is read.
    if (out.bytes.size() > maxBytes) {
      ::close(fd);
      out.bytes.clear();
      out.status = ReadFileStatus::kTooLarge;
      return out;
    }
  }
  ::close(fd);
  out.status = ReadFileStatus::kRead;
  return out;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string folder = FolderOf(path);
  std::string temp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename is in the folder's data: flush it too, or a crash could bring
  // back the old name. A folder that cannot be opened changes nothing.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool CreatePrivateFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return true;
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    // mkdir applies the umask; the mode asked for is the mode wanted.
    ::chmod(part.c_str(), mode);
  }
  // The folder itself is private even when an earlier run (or the user)
  // made it open to others.
  std::string self = folder;
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  struct stat st;
  if (::stat(self.c_str(), &st) == 0 && (st.st_mode & 07777) != mode && ::chmod(self.c_str(), mode) != 0) return false;
  return true;
}

}  // namespace ps5x::platform

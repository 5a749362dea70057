#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/environment.h"

namespace ps5x::platform {

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::DefaultPath(const std::string& name) {
  std::string folder;
  if (const auto runtime = RuntimeDir()) {
    folder = *runtime + "/pellar-scout";
  } else {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (tmp.empty()) tmp = "/tmp";
    folder = tmp + "/pellar-scout-" + std::to_string(::getuid());
  }
  return folder + "/" + name + ".lock";
}

namespace {

// Why a folder or file may not hold this user's lock; "" when it may.
std::string Unsafe(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return folder ? "is not a folder (or is a symbolic link)" : "is not a regular file";
  if (st.st_uid != ::getuid()) return "belongs to another user";
  if (folder && (st.st_mode & 077) != 0) return "is open to other users";
  return {};
}

}  // namespace

InstanceLock::Result InstanceLock::Acquire(const std::string& path, std::string* why) {
  Release();
  const auto refuse = [&](const std::string& what, const std::string& reason) {
    if (why) *why = what + " " + reason;
    return Result::kUnsafe;
  };
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Result::kFailed;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return Result::kFailed;
    if (std::string reason = Unsafe(st, true); !reason.empty()) return refuse(folder, reason);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno == ELOOP ? refuse(path, "is a symbolic link") : Result::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return Result::kFailed;
  }
  if (std::string reason = Unsafe(st, false); !reason.empty()) {
    ::close(fd);
    return refuse(path, reason);
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return Result::kAcquired;
    }
    if (errno == EINTR) continue;
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Result::kHeldByOther : Result::kFailed;
  }
}

void InstanceLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor drops the lock
  fd_ = -1;
}

}  // namespace ps5x::platform

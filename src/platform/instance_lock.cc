#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

InstanceLock::Result InstanceLock::Acquire(const std::string& path) {
  Release();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Result::kFailed;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Result::kFailed;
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

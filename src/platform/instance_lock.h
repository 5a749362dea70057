// The single-instance rule: an advisory lock (flock) on a file in a per-user
// runtime folder. The kernel releases it when the holding process ends in any
// way, so a crashed instance never blocks the next start.
//
// Threading: main thread only (start-up).
#pragma once

#include <string>

namespace ps5x::platform {

class InstanceLock {
 public:
  // kUnsafe: the folder or the file is not this user's own private one (see
  // Acquire); the program must not run as if alone, nor as a second start.
  enum class Result { kAcquired, kHeldByOther, kFailed, kUnsafe };

  InstanceLock() = default;
  ~InstanceLock();  // releases
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // $XDG_RUNTIME_DIR/pellar-scout/<name>.lock, or, when the variable is
  // unset or empty, <temporary folder>/pellar-scout-<uid>/<name>.lock. The
  // folder is made 0700 when missing.
  static std::string DefaultPath(const std::string& name);

  // Takes the lock without waiting. The lock's folder is made 0700 when
  // missing and used only when it is a real folder (not a symbolic link),
  // owned by this user and closed to group and others; the lock file is
  // opened without following a symbolic link and must be a regular file of
  // this user. Otherwise kUnsafe, with the reason in *why: another user could
  // have planted the folder (in the shared temporary folder) to block every
  // start or to make the program create a file where a link points. kFailed
  // when the file cannot be made or locked for another reason (the caller
  // then runs as if it were alone). The descriptor is close-on-exec: started
  // programs never hold the lock.
  Result Acquire(const std::string& path, std::string* why = nullptr);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace ps5x::platform

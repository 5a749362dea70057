// Process signals turned into calls on an ordinary thread, by a self-pipe:
// the signal handler only writes the signal's number to a pipe; a watcher
// thread reads it and calls the receiver, which typically posts the action to
// the main loop. Nothing else happens inside the handler.
//
// Threading: made and destroyed on the main thread; the receiver runs on the
// watcher thread. One SignalWatcher at a time. SIGPIPE is ignored for the
// whole process while it exists (socket writes report EPIPE instead).
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace ps5x::platform {

class SignalWatcher {
 public:
  SignalWatcher(std::vector<int> signals, std::function<void(int)> receiver);
  // Restores the default actions, then stops and joins the watcher thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  std::vector<int> signals_;
  std::function<void(int)> receiver_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace ps5x::platform

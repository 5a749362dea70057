#include "server/server_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "platform/log.h"

namespace ps5x::server {

namespace {

uint64_t SystemThreadId() { return uint64_t(::syscall(SYS_gettid)); }

// The address of a connection's client, as its bytes (empty when unknown).
std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    return std::string(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr);
  }
  return {};
}

}  // namespace

int ConnectionToCut(const std::vector<ConnectionState>& connections, std::string_view peer) {
  int waiting = 0, oldest = -1;
  for (size_t i = 0; i < connections.size(); ++i) {
    const ConnectionState& c = connections[i];
    if (c.peer != peer || !c.reading || c.unread) continue;
    if (oldest < 0) oldest = int(i);
    ++waiting;
  }
  return waiting > kMaxReadingPerClient ? oldest : -1;
}

TServerSocket::~TServerSocket() {
  Close();
  // Invariant: the owner waited for the connection threads; they use this
  // object until their last step.
  std::unique_lock lock(mutex_);
  state_cv_.wait(lock, [&] { return alive_ == 0; });
}

bool TServerSocket::Open(uint16_t port, std::string* error) {
  if (active_) return true;
  if (!listener_.Open(port, error)) return false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  active_ = true;
  listen_thread_ = std::thread([this] { Listen(); });
  return true;
}

void TServerSocket::Close() {
  if (!active_) return;
  active_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& c : connections_)
      if (c.handler->Reading) c.socket->Abort();
    for (int fd : handoff_) ::close(fd);
    handoff_.clear();
  }
  idle_cv_.notify_all();
  state_cv_.notify_all();
  listener_.Shutdown();
  if (listen_thread_.joinable()) listen_thread_.join();
  listener_.Close();
}

int TServerSocket::ConnectionThreads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

bool TServerSocket::WaitForThreads(int timeoutMs) {
  std::unique_lock lock(mutex_);
  return state_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return alive_ == 0; });
}

void TServerSocket::Listen() {
  for (;;) {
    int error = 0;
    const int fd = listener_.Accept(&error);
    if (fd == -1) return;  // Close()
    if (fd < 0) {
      if (OnClientError) OnClientError(error);
      continue;
    }
    std::unique_lock lock(mutex_);
    // At the limit, wait for a thread to become free (or to end).
    state_cv_.wait(lock, [&] { return stopping_ || idle_ > int(handoff_.size()) || alive_ < kMaxConnectionThreads; });
    if (stopping_) {
      ::close(fd);
      return;
    }
    if (idle_ > int(handoff_.size())) {
      handoff_.push_back(fd);
      lock.unlock();
      idle_cv_.notify_one();
      continue;
    }
    ++alive_;
    lock.unlock();
    std::unique_ptr<Tps5xServerThread> handler;
    try {
      if (OnGetThread) handler = OnGetThread();
    } catch (...) {
      platform::Beep("server: making a connection thread");
    }
    if (!handler) {
      ::close(fd);
      std::lock_guard relock(mutex_);
      --alive_;
      state_cv_.notify_all();
      continue;
    }
    StartThread(std::move(handler), fd);
  }
}

void TServerSocket::StartThread(std::unique_ptr<Tps5xServerThread> handler, int fd) {
  Tps5xServerThread* h = handler.release();
  try {
    std::thread([this, h, fd] { RunThread(h, fd); }).detach();
  } catch (const std::exception&) {
    // No thread could be made: the client is dropped, the server goes on.
    delete h;
    ::close(fd);
    std::lock_guard lock(mutex_);
    --alive_;
    state_cv_.notify_all();
    platform::Beep("server: starting a connection thread");
  }
}

// One connection; false when the thread must not serve another.
bool TServerSocket::ServeOne(Tps5xServerThread& handler, int fd) {
  platform::StreamSocket socket(fd);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    handler.Reading = true;  // until HandleConnection has read the request
    connections_.push_back({&socket, &handler, PeerAddress(fd)});
    CutLongestWaiting(connections_.back().peer);
  }
  bool reusable = true;
  try {
    handler.HandleConnection(socket);
  } catch (const std::exception& e) {
    platform::Log(std::string(">>>Connection ended by an error: ") + e.what());
    platform::Beep("server connection thread");
    reusable = false;
  } catch (...) {
    platform::Log(">>>Connection ended by an error");
    platform::Beep("server connection thread");
    reusable = false;
  }
  if (socket.LastError() != 0 && OnClientError) OnClientError(socket.LastError());
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const Connection& c) { return c.socket == &socket; });
  return reusable && !stopping_;
}

void TServerSocket::CutLongestWaiting(const std::string& peer) {
  // Asking a socket for unread bytes is a system call: only when the
  // client's reading connections alone are over the limit (a burst of
  // requests, or idle connections) are they looked at more closely.
  const auto reading = [&](const Connection& c) { return c.peer == peer && c.handler->Reading; };
  if (std::count_if(connections_.begin(), connections_.end(), reading) <= kMaxReadingPerClient) return;
  std::vector<ConnectionState> states;
  states.reserve(connections_.size());
  for (const auto& c : connections_)
    states.push_back({c.peer, bool(c.handler->Reading), reading(c) && c.socket->HasUnread()});
  const int cut = ConnectionToCut(states, peer);
  if (cut >= 0) connections_[size_t(cut)].socket->Abort();  // its read returns at once; no answer
}

int TServerSocket::TakeNextClient() {
  std::unique_lock lock(mutex_);
  if (stopping_ || idle_ >= kThreadCacheSize) return -1;
  ++idle_;
  state_cv_.notify_all();  // the listener may be waiting for a free thread
  idle_cv_.wait(lock, [&] { return stopping_ || !handoff_.empty(); });
  --idle_;
  if (handoff_.empty()) return -1;
  const int fd = handoff_.front();
  handoff_.pop_front();
  return fd;
}

void TServerSocket::RunThread(Tps5xServerThread* handler, int fd) {
  std::unique_ptr<Tps5xServerThread> owned(handler);
  const uint64_t tid = SystemThreadId();
  // The events below only log; a failure there must not end the process.
  try {
    if (OnThreadStart) OnThreadStart(tid);
  } catch (...) {
  }
  while (fd >= 0) {
    if (!ServeOne(*owned, fd)) break;
    fd = TakeNextClient();
  }
  try {
    if (OnThreadEnd) OnThreadEnd(tid);
  } catch (...) {
  }
  owned.reset();
  std::lock_guard lock(mutex_);
  --alive_;
  state_cv_.notify_all();  // last use of this object by the thread
}

}  // namespace ps5x::server

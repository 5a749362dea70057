// Server: the local web server as the program owns it. The listening socket
// with its connection threads (TServerSocket), the process-wide values
// (ServerHost, ServerPort, LastUserAgent), the main thread's two handlers that
// connection threads call synchronised (ps5xThreadLoadResEvent,
// ps5xThreadRunScriptEvent), and the page sessions (Tps5xThreadWatch) that
// join a page's machines to the connection waiting for their output.
//
// The event tick of normal operation is split: the shell's EventTimerTimer
// (status line, timer, "Shutdown") calls RouteEvents here for the part that
// drains the machines' events into the sessions and wakes or releases the
// connections. EventInbox is where the ticks take the scheduler's events
// from, so that the status line can count those still waiting.
//
// Threading: everything here except the socket's own threads runs on the main
// thread (the handlers through Synchronize, the tick as a main-thread timer),
// with one exception: ps5xThreadLoadCachedRes runs on the connection threads,
// and reads only the repository's cache (under its shared lock) and the
// program folder; what the main thread does for a resource besides loading
// it is posted to the main thread from there.
// Sessions are touched by the main thread only; each session's PageOutput is
// shared with its connection thread under its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pellar_machine.h"
#include "server/limits.h"
#include "server/server_socket.h"
#include "server/server_thread.h"

namespace ps5x::server {

// ps5xaid of every page when the settings hold no "REF" (or an empty one).
inline constexpr const char* kDefaultRefId = "2000";

// The byte that joins several values of one query name (0xB6, the pilcrow
// sign of Windows-1252).
inline constexpr char kValueJoin = '\xB6';

// The scheduler's events in the order they were raised, taken out of its
// queue by the ticks. Main thread only.
class EventInbox {
 public:
  explicit EventInbox(engine::TPellarMachine& machine) : machine_(machine) {}
  // Moves what the scheduler has queued into the inbox.
  void Pull();
  // Events waiting (after a Pull).
  size_t Size() const { return events_.size(); }
  // Everything waiting, oldest first, leaving the inbox empty.
  std::deque<engine::TMachineEventItem> TakeAll();

 private:
  engine::TPellarMachine& machine_;
  std::deque<engine::TMachineEventItem> events_;
};

// One page session.
struct Tps5xThreadWatch {
  std::shared_ptr<PageOutput> OutputLines;  // the connection's, shared
  int32_t MachineId = 0;
  int32_t RunCount = 0;     // machines of the page started and not yet ended
  bool AbortAsked = false;  // its browser went and its machines were aborted
};

// What the server asks of the rest of the program (all on the main thread).
struct ServerHooks {
  // Writes the proxy variables of a machine (applyProxySettings).
  std::function<void(engine::TMachineItem& item)> applyProxySettings;
  // Closes the browser windows of the launcher page (a page asked for
  // WELCOME.JPG).
  std::function<void()> closeLauncherWindows;
};

class Server {
 public:
  // programFolder: the program's folder with a trailing "/".
  Server(engine::TPellarMachine& machine, std::string programFolder);
  // Closes the socket and waits for the connection threads (see TServerSocket).
  // On the main thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerHooks Hooks;
  std::string RefId = kDefaultRefId;  // ps5xaid of every page
  // Scripts that a request never runs, as resource paths ("ws\\update.ws"):
  // the update runs only through the update phase, when the user agreed or
  // on the first run. Such a request is answered with an empty resource.
  std::vector<std::string> ScriptsNotRun;

  // The run's key (a fresh secret from the system's random source, made with
  // the server): the launch address carries it, and every request must
  // (server/admission.h).
  std::string Key() const { return values_.Key(); }
  // The launch address: "http://localhost:PORT/html/launch.html?key=KEY";
  // empty while the server is not open.
  std::string LaunchURL() const;

  // Opens on kBasePort + a random offset; when that port cannot be opened,
  // kPortTries other random ports of the range, then any free port. Sets
  // ServerHost and ServerPort. False (error set) when nothing could be opened.
  bool Open(std::string* error);
  // Opens on exactly this port (0: the system chooses).
  bool OpenOnPort(uint16_t port, std::string* error);
  // Stops accepting and shuts the client connections down (see TServerSocket).
  void Close();
  bool Active() const { return socket_.Active(); }
  uint16_t Port() const { return socket_.Port(); }

  ServerValues& Values() { return values_; }
  TServerSocket& Socket() { return socket_; }

  // ---- The connection threads' side ----------------------------------------

  // A resource that is no page (neither ".HTM" nor ".WS" anywhere in its
  // upper-cased path: style sheets, pictures, scripts of the browser, data)
  // and that the repository's cache holds: its bytes go into sender.Content
  // on the calling connection thread, exactly the bytes the main thread's
  // load would give, and the log line and the WELCOME.JPG rule of
  // ps5xThreadLoadResEvent are posted to the main thread, which the
  // connection does not wait for. False (Content untouched) for everything
  // else, which then takes the main thread's way.
  bool ps5xThreadLoadCachedRes(Tps5xServerThread& sender, const std::string& path);

  // ---- The main thread's side ---------------------------------------------

  void ps5xThreadLoadResEvent(Tps5xServerThread& sender, const std::string& path);
  void ps5xThreadRunScriptEvent(Tps5xServerThread& sender);

  // Steps 2 and 3 of the event tick: each event goes to the first session of
  // its machine or its parent ("Output" appended, "Start" counted, "Done" and
  // "Aborted" counted down and Finished set at 0, "Halt" with "all" aborts
  // every machine, other events logged), events of no session are dropped;
  // then sessions with output are woken and finished ones woken and removed.
  // A session whose browser has gone has its page machine and every machine
  // that descends from it aborted (once), and its output dropped; machines
  // of no session (the program's own) are never touched.
  // Answers true when a page's machine asked for "Shutdown".
  bool RouteEvents(std::deque<engine::TMachineEventItem> events);

  size_t SessionCount() const { return sessions_.size(); }
  // Frees every session (shutdown): each connection is told its page has
  // finished and woken, so no connection thread waits for a tick that will
  // not come.
  void FreeSessions();

  // Splits a query into Query. variables of a machine (steps 5 and 6 of
  // starting a page); public for its tests. The cookies become Cookie.
  // variables by SetCookieVariables, never Query. ones: a page of another
  // port of this machine can plant cookies, and a field that changes
  // something must come from the request itself.
  static void SetQueryVariables(engine::TMachineRepository& repository, int32_t machineId,
                                const std::string& queryString);
  static void SetCookieVariables(engine::TMachineRepository& repository, int32_t machineId,
                                 const std::string& cookieString);

 private:
  // Whether path names one of ScriptsNotRun.
  bool ScriptNotRun(std::string_view path) const;
  // What the main thread does for every request of a resource besides
  // loading it: the ">>>" log line and the WELCOME.JPG rule. upper is the
  // path upper-cased.
  void NoteResourceRequest(const std::string& path, const std::string& upper, const std::string& queryString);

  engine::TPellarMachine& machine_;
  const std::string program_folder_;
  // The page token of this run (ps5xtoken): pages put it into their forms
  // that change something and change nothing without it. A secret from the
  // system's random source, new at every start and never stored.
  const std::string page_token_;
  ServerValues values_;
  TServerSocket socket_;
  std::vector<std::unique_ptr<Tps5xThreadWatch>> sessions_;  // main thread only
  // The resources the connection threads have served from the cache and the
  // main thread has still to note (NoteResourceRequest), oldest first. A
  // connection that adds the first one posts a call that notes all there are
  // when it runs, so a burst of requests wakes the main thread once, not
  // once per request. The posted call holds this object, not the server:
  // one that runs after the server has gone only writes the log lines.
  struct ResourceNote {
    std::string path, upper, queryString;
  };
  struct PendingNotes {
    explicit PendingNotes(Server* owner) : server(owner) {}
    Server* server;  // null once the server is destroyed; main thread only
    std::mutex mutex;
    std::vector<ResourceNote> notes;  // guarded by mutex
  };
  static void NotePending(PendingNotes& pending);
  const std::shared_ptr<PendingNotes> pending_notes_ = std::make_shared<PendingNotes>(this);
};

}  // namespace ps5x::server

// TMachineThread: the worker thread that runs one machine (one run of a
// script), and TMachineItem, the machine it runs.
//
// A script is prepared into a list of program lines (Lines) and run one
// statement at a time: line 0 is split into Tokens, dispatched by its first
// token, and removed afterwards. Control flow rewrites Lines itself: a loop
// puts a copy of its body in front of its own line, a false condition deletes
// the lines of its block. There is no parse tree: every statement is read
// from its text each time it runs.
//
// Events. Everything a machine does is reported through RaiseEvent, which
// runs OnMachineEvent on the main thread and waits for it to return, so the
// events of one machine arrive in the order raised and CurrentStatement() is
// stable while the receiver reads it.
//
// Threading. The thread object is made by its scheduler, started by Resume()
// and deletes itself when its body returns, after it has raised "Done" or
// "Aborted" and released the machine's variables. The item's Aborted flag and
// its child count are the only fields other threads touch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::platform {
class HttpClient;
class Timer;
}  // namespace ps5x::platform

namespace ps5x::engine {

class BodySpool;
class TMachineRepository;
class TMachineThread;

// One machine, queued or running. Owned by the scheduler while queued and by
// its thread once that starts.
struct TMachineItem {
  int32_t Id = 0;
  int32_t ParentId = -1;
  std::vector<std::string> Script;  // the script's lines
  TMachineRepository* Repository = nullptr;
  bool Priority = false;              // page machine: queue head, no thread limit
  std::atomic<bool> Aborted{false};   // set by the main thread, polled by the machine
  bool AllowThreads = false;          // THREAD starts a child instead of running inline

  // Started child machines that have not ended. Raised and lowered on the
  // main thread, waited for on the machine's thread; the lock orders each
  // change with the waiter's check so no wake-up is lost.
  int32_t ChildCount() const;
  void AddChild();
  void ChildEnded();  // lowers the count
  void WakeUp();      // lets a waiting machine look at its count again
  // Blocks the machine's thread while its count is above 0.
  void WaitUntilNoChildren();
  // True while the machine's thread is blocked in WaitUntilNoChildren.
  bool WaitingForChildren() const { return waiting_for_children_; }

 private:
  mutable std::mutex child_mutex_;
  std::condition_variable child_cv_;
  int32_t child_count_ = 0;  // guarded by child_mutex_
  std::atomic<bool> waiting_for_children_{false};
};

// Receiver of a machine's events (the scheduler's HandleThreadEvent).
using TMachineEvent =
    std::function<void(TMachineThread& sender, const std::string& eventType, const std::string& eventMessage)>;

class TMachineThread {
 public:
  explicit TMachineThread(std::unique_ptr<TMachineItem> item);
  ~TMachineThread();
  TMachineThread(const TMachineThread&) = delete;
  TMachineThread& operator=(const TMachineThread&) = delete;

  // Set before Resume().
  TMachineEvent OnMachineEvent;
  bool TraceOn = false;

  // Starts the thread; from here on the object belongs to itself.
  void Resume();

  TMachineItem& Item() { return *item_; }
  // The statement being executed; read by the receiver during an event.
  const std::string& CurrentStatement() const { return current_statement_; }

  // Waits (without processing messages) until every machine thread of the
  // process has ended, or until timeoutMs has passed. True when none is left.
  static bool WaitForAllThreads(int timeoutMs);
  static int RunningThreads();

  // ---- The interpreter, used by the statement handlers -------------------

  // Turns script text into program lines (see the .cc for the rules).
  std::string PrepareScript(std::string_view text);
  // Splits a statement into Tokens, resolves indexes, rewrites +:= and -:=.
  void Tokenize(std::string_view statement);
  // Runs the statement held in Tokens; true when it succeeded.
  bool ExecuteStatement();
  void RaiseEvent(const std::string& eventType, const std::string& eventMessage);
  bool WaitForChildren();
  // Status code of the machine's last HTTP request, 0 before the first.
  int StatusCode() const;

  std::deque<std::string> Lines;   // line 0 is the statement being executed
  std::vector<std::string> Tokens;

 private:
  void Execute();
  void CleanUp();

  // Values of tokens; a missing token fails the statement (see the .cc).
  const std::string& Token(size_t k) const;
  std::string Value(size_t k);
  std::string Eval(std::string_view expression);

  size_t BlockEnd(size_t k) const;
  void RepeatBlock();
  void DropBlock();
  bool Condition(const std::string& l1, const std::string& r1, const std::string& l2, const std::string& r2);

  // Statement handlers, in dispatch order.
  bool HttpGetCommand();
  bool HttpPostCommand();
  bool HttpHeadCommand();
  bool ParseForm();
  bool SubmitForm();
  bool TraceCommand();
  bool OutputCommand();
  bool NotifyCommand();
  bool DumpCommand();
  bool HaltCommand();
  bool ShutdownCommand();
  bool CallCommand();
  bool SleepCommand();
  bool SyncCommand();
  bool ExecCommand();
  bool IfStatement();
  bool ForStatement();
  bool WhileStatement();
  bool SortCommand();
  bool CleanCommand();
  bool ClearCommand();
  bool LoadCommand();
  bool SaveCommand();
  bool WriteCommand();
  bool SqlCommand();
  bool ThreadCommand();

  bool AssignInto(const char* variable, const char* eventType);

  struct Keyword {
    std::string_view name;
    bool (TMachineThread::*handler)();
  };
  static const Keyword kKeywords[];

  std::unique_ptr<TMachineItem> item_;
  std::string current_statement_;
  std::string last_while_key_;
  int32_t while_repeats_ = 0;

  // HTTP requests (machine_http.cc) and forms (form_commands.cc).
 public:
  enum class HttpKind { kGet, kPost, kHead };
  // PEM file of the certificate authorities every machine's HTTPS requests
  // trust; empty (the default): the system's. Set before machines start.
  static void SetTrustedCAFile(std::string pemFile);
  // The attribute reader of FORM.PARSE (see form_commands.cc).
  static std::string TagAttribute(std::string_view tag, std::string_view name);
  // A copy of text with every CR LF pair removed (a lone CR or LF stays).
  static std::string StripLineBreaks(std::string_view text);

 private:
  bool HttpRequest(HttpKind kind);
  void PrepareHttpClient();  // the client and both timers, made on first use
  void StopHttpTimers();
  void HttpHeaderEnd();
  void HttpDocBegin();
  void HttpDocData(const char* data, size_t n);
  void HttpDocEnd();
  void HttpLocationChange();
  void HttpRelocationTimer();
  void HttpTimeoutTimer();
  void SetVar(std::string_view name, std::string_view value);

  // HTTP state, used on the machine's own thread only.
  std::unique_ptr<platform::HttpClient> http_client_;
  std::unique_ptr<platform::Timer> timeout_timer_;
  std::unique_ptr<platform::Timer> relocation_timer_;
  bool cancelled_ = false;          // the machine itself aborted the request
  bool relocation_pending_ = false; // a relocation is to be asked for
  int64_t bytes_received_ = 0;      // body bytes of the running command
  int32_t content_length_ = 0;      // of the last response header, 0: none
  size_t faulted_until_ = 0;        // body room faulted in ahead of the data (0: none)
  BodySpool* body_spool_ = nullptr;        // the running request's file writer, if any
};

}  // namespace ps5x::engine

// TMachineThread: the worker thread that runs one machine (one run of a
// script), and TMachineItem, the machine it runs.
//
// A script is prepared into a list of program lines (Lines) and run one
// statement at a time: line 0 is split into Tokens, dispatched by its first
// token, and removed afterwards. Control flow rewrites Lines itself: a loop
// puts a copy of its body in front of its own line, a false condition deletes
// the lines of its block. There is no parse tree: every statement is read
// from its text each time it runs. What a line's text alone decides (where it
// splits into tokens, whether it is BEGIN or END;) is worked out once per line
// and travels with the line's copies; whatever depends on variables (index
// expressions, every value) is worked out again at every run.
//
// Events. Everything a machine does is reported through RaiseEvent, which
// runs OnMachineEvent on the main thread and waits for it to return, so the
// events of one machine arrive in the order raised and CurrentStatement() is
// stable while the receiver reads it.
//
// Failures. A statement either succeeds or fails; a failed one is reported
// ("SyntaxError" while no HTTP request has been made) and the machine goes
// on. That holds for every failure inside a statement: a missing token, a
// value that would pass kMaxValueSize, memory running out. Anything that
// still escapes the machine's body is caught at the top of its thread: it is
// logged with a beep and the machine ends with "Aborted", the process goes on.
//
// Threading. The thread object is made by its scheduler, started by Resume()
// and deletes itself when its body returns, after it has raised "Done" or
// "Aborted" and released the machine's variables. The item's Aborted flag and
// its child count are the only fields other threads touch; while the machine
// runs, its Aborted flag is also the abort request of everything evaluated on
// its thread (work_limits.h), so the looping built-in functions end with it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shared_text.h"

namespace ps5x::engine {

class MachineHttp;
class TMachineRepository;
class TMachineThread;

// One machine, queued or running. Owned by the scheduler while queued and by
// its thread once that starts.
struct TMachineItem {
  int32_t Id = 0;
  int32_t ParentId = -1;
  std::vector<std::string> Script;  // the script's lines
  TMachineRepository* Repository = nullptr;
  bool Priority = false;  // page machine: queue head, no thread limit
  // A search the program runs on its own (a watched search) and every child
  // it starts: it takes no slot of the ordinary limit and starts only while
  // no other machine waits to start (TPellarMachine::Schedule), so it never
  // delays a page the user opened. Its children inherit it.
  bool Background = false;
  std::atomic<bool> Aborted{false};  // set by the main thread, polled by the machine
  bool AllowThreads = false;         // THREAD starts a child instead of running inline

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

// One program line: its text and what the text alone decides about it. Lines
// are shared between their copies (a loop's body), never changed once made.
class ProgramLine;

// A counted reference to a program line. A machine's lines are used by its
// own thread only (the scheduler reads the statement's text while the machine
// waits for its event to be handled), so the count is a plain integer: atomic
// counting costs more than the rest of a short statement on some systems.
class LinePtr {
 public:
  LinePtr() = default;
  static LinePtr Make(std::string text);
  LinePtr(const LinePtr& other);
  LinePtr(LinePtr&& other) noexcept : line_(std::exchange(other.line_, nullptr)) {}
  LinePtr& operator=(LinePtr other) noexcept {
    std::swap(line_, other.line_);
    return *this;
  }
  ~LinePtr();

  const ProgramLine* operator->() const { return line_; }
  const ProgramLine& operator*() const { return *line_; }
  explicit operator bool() const { return line_ != nullptr; }

 private:
  ProgramLine* line_ = nullptr;
};

class ProgramLine {
 public:
  explicit ProgramLine(std::string text);

  const std::string& Text() const { return text_; }
  // "BEGIN" and "END;" (the whole line, any letter case) only shape blocks.
  bool IsBegin() const { return begin_; }
  bool IsEnd() const { return end_; }
  bool IsStructure() const { return begin_ || end_; }
  bool IsElse() const { return else_; }

  // The statement split at its separators (before indexes are resolved and
  // "+:=" is spelled out), worked out at the first call.
  struct Split {
    std::vector<std::string> tokens;
    // Tokens from here on keep their text (an odd number of double quotes
    // before a "[" stops index resolution for the rest of the statement).
    size_t indexesUntil = 0;
    bool hasIndexes = false;  // some token before indexesUntil holds "["
    // What token 0 and 1 decide, when index resolution cannot change them:
    // the first keyword token 0 names (kUnknownKeyword: look it up), and
    // whether token 1 is "+:=" or "-:=".
    size_t keyword = kUnknownKeyword;
    bool compound = false;
  };
  static constexpr size_t kUnknownKeyword = ~size_t(0);
  const Split& Tokens() const;

 private:
  friend class LinePtr;
  std::string text_;
  bool begin_ = false, end_ = false, else_ = false;
  mutable std::optional<Split> split_;
  uint32_t references_ = 0;  // LinePtrs to this line
};

inline LinePtr::LinePtr(const LinePtr& other) : line_(other.line_) {
  if (line_) ++line_->references_;
}

inline LinePtr::~LinePtr() {
  if (line_ && --line_->references_ == 0) delete line_;
}

class TMachineThread {
  friend class ProgramLine;  // splits its text with SplitStatement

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
  const std::string& CurrentStatement() const;

  // Waits (without processing messages) until every machine thread of the
  // process has ended, or until timeout has passed. True when none is left.
  static bool WaitForAllThreads(std::chrono::milliseconds timeout);
  static bool WaitForAllThreads(int timeoutMs) { return WaitForAllThreads(std::chrono::milliseconds(timeoutMs)); }
  static int RunningThreads();

  // ---- The interpreter, used by the statement handlers -------------------

  // Turns script text into program lines (see the .cc for the rules). Linear
  // in the text; answers the abort request of the calling thread (EAborted).
  std::string PrepareScript(std::string_view text);
  // Splits a statement into Tokens, resolves indexes, rewrites +:= and -:=.
  void Tokenize(std::string_view statement);
  // Runs the statement held in Tokens; true when it succeeded.
  bool ExecuteStatement();
  void RaiseEvent(std::string_view eventType, const std::string& eventMessage);
  bool WaitForChildren();
  // Status code of the machine's last HTTP request, 0 before the first.
  int StatusCode() const;

  std::deque<LinePtr> Lines;  // line 0 is the statement being executed
  std::vector<std::string> Tokens;

 private:
  void Body();  // the thread's top level, with its last-resort catch
  void Execute();
  void CleanUp();

  std::vector<std::string> PrepareLines(std::string_view text);
  void InsertLines(size_t at, const std::vector<std::string>& lines);
  std::vector<LinePtr> PreparedFileLines(const std::string& path, std::string text);
  void TokenizeLine(const ProgramLine& line);
  void ResolveIndexes(size_t until);
  void SpellOutCompoundAssignment();
  static ProgramLine::Split SplitStatement(std::string_view statement);

  // Values of tokens; a missing token fails the statement (see the .cc).
  const std::string& Token(size_t k) const;
  std::string Value(size_t k);
  std::string Eval(std::string_view expression);
  // The same without copying a long value (and without a std::string).
  SharedText SharedValue(size_t k);
  SharedText SharedEval(std::string_view expression);

  size_t BlockEnd(size_t k) const;
  void RepeatBlock();
  void DropBlock();
  bool Condition(std::string_view l1, std::string_view r1, std::string_view l2, std::string_view r2);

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
  bool WriteRefused(const std::string& relative, bool archiveEntry);
  bool WriteCommand();
  bool SqlCommand();
  bool ThreadCommand();

  bool AssignInto(const char* variable, std::string_view eventType);
  MachineHttp& Http();

  struct Keyword {
    std::string_view name;
    bool (TMachineThread::*handler)();
  };
  static const Keyword kKeywords[];
  // Index of the first keyword from `from` on that token names, or the
  // number of keywords.
  static size_t FindKeyword(std::string_view token, size_t from);

  std::unique_ptr<TMachineItem> item_;
  LinePtr current_line_;                      // the statement being executed
  std::array<SharedText, 4> last_while_key_;  // the last WHILE's operand values
  int32_t while_repeats_ = 0;
  bool end_raised_ = false;  // "Done" or "Aborted" has been raised
  // First keyword of the statement just tokenized, when its text decided it;
  // taken by the next ExecuteStatement.
  size_t first_keyword_ = ProgramLine::kUnknownKeyword;
  std::vector<LinePtr> block_copy_;  // RepeatBlock's work area
  // Files CALL has prepared, the most recently used last (PreparedFileLines).
  struct PreparedFile {
    std::string path;
    std::string text;
    std::vector<LinePtr> lines;
  };
  std::vector<PreparedFile> prepared_files_;
  std::unique_ptr<MachineHttp> http_;  // made on the first request
};

}  // namespace ps5x::engine

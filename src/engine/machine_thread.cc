// The machine thread's body, script preparation, tokenizing, dispatch and the
// block statements IF, FOR and WHILE.
#include "engine/machine_thread.h"

#include <thread>

#include "engine/assignment.h"
#include "engine/machine_repository.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::Copy;
using platform::CopyFrom;
using platform::IntToStr;
using platform::Pos;
using platform::ToInteger;
using platform::UpperCase;

namespace {

// Thrown inside a statement handler when it cannot go on (a missing token, a
// block that runs past the last line); ExecuteStatement turns it into false.
struct StatementFailed {};

// Number of machine threads alive in the process, for orderly ends and tests.
std::mutex g_threads_mutex;
std::condition_variable g_threads_cv;
int g_threads_alive = 0;  // guarded by g_threads_mutex

bool IsControlLine(const std::string& upper) {
  return upper.starts_with("IF ") || upper.starts_with("FOR ") || upper.starts_with("WHILE ") || upper == "ELSE";
}

bool IsStructureLine(const std::string& line) {
  return platform::SameText(line, "BEGIN") || platform::SameText(line, "END;");
}

}  // namespace

// ---- TMachineItem -------------------------------------------------------

int32_t TMachineItem::ChildCount() const {
  std::lock_guard lock(child_mutex_);
  return child_count_;
}

void TMachineItem::AddChild() {
  std::lock_guard lock(child_mutex_);
  ++child_count_;
}

void TMachineItem::ChildEnded() {
  std::lock_guard lock(child_mutex_);
  --child_count_;
}

void TMachineItem::WakeUp() {
  std::lock_guard lock(child_mutex_);
  child_cv_.notify_all();
}

// The count is read under the same lock that every change and wake-up takes,
// so a wake-up given before the wait begins is not lost.
void TMachineItem::WaitUntilNoChildren() {
  std::unique_lock lock(child_mutex_);
  if (child_count_ <= 0) return;
  waiting_for_children_ = true;
  child_cv_.wait(lock, [&] { return child_count_ <= 0; });
  waiting_for_children_ = false;
}

// ---- Life of the thread -------------------------------------------------

TMachineThread::TMachineThread(std::unique_ptr<TMachineItem> item) : item_(std::move(item)) {
  std::lock_guard lock(g_threads_mutex);
  ++g_threads_alive;
}

TMachineThread::~TMachineThread() {
  std::lock_guard lock(g_threads_mutex);
  --g_threads_alive;
  g_threads_cv.notify_all();
}

void TMachineThread::Resume() {
  std::thread([this] {
    Execute();
    delete this;
  }).detach();
}

bool TMachineThread::WaitForAllThreads(int timeoutMs) {
  std::unique_lock lock(g_threads_mutex);
  return g_threads_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_threads_alive == 0; });
}

int TMachineThread::RunningThreads() {
  std::lock_guard lock(g_threads_mutex);
  return g_threads_alive;
}

int TMachineThread::StatusCode() const { return http_client_ ? http_client_->StatusCode() : 0; }

void TMachineThread::Execute() {
  std::string text;
  for (const auto& line : item_->Script) {
    text += line;
    text += platform::kCRLF;
  }
  for (auto& line : platform::SplitLines(PrepareScript(text))) Lines.push_back(std::move(line));
  RaiseEvent("Start", "");

  auto& queue = platform::MessageQueue::Current();
  while (!item_->Aborted && !Lines.empty()) {
    if (IsStructureLine(Lines.front())) {  // BEGIN and END; only shape blocks
      Lines.pop_front();
      continue;
    }
    current_statement_ = Lines.front();
    Tokenize(current_statement_);
    if (TraceOn) {
      std::string message = current_statement_ + " >>> ";
      for (const auto& t : Tokens) message += t + " ";
      RaiseEvent("Trace", message);
    }
    if (!ExecuteStatement() && StatusCode() == 0) RaiseEvent("SyntaxError", current_statement_);
    if (!Lines.empty()) Lines.pop_front();
    queue.ProcessMessages();
  }

  WaitForChildren();
  if (item_->Aborted)
    RaiseEvent("Aborted", "");
  else
    RaiseEvent("Done", IntToStr(StatusCode()));
  CleanUp();
}

void TMachineThread::CleanUp() {
  try {
    relocation_timer_.reset();
    timeout_timer_.reset();
    http_client_.reset();
    Lines.clear();
    Tokens.clear();
    if (item_->Repository) item_->Repository->ClearMachineVariables(item_->Id);
    item_.reset();
  } catch (...) {
    platform::Beep("machine clean-up");
  }
}

void TMachineThread::RaiseEvent(const std::string& eventType, const std::string& eventMessage) {
  try {
    platform::Synchronize([&] {
      if (OnMachineEvent) OnMachineEvent(*this, eventType, eventMessage);
    });
  } catch (...) {
    platform::Beep("machine event receiver");
  }
}

bool TMachineThread::WaitForChildren() {
  if (item_->AllowThreads) item_->WaitUntilNoChildren();
  return true;
}

// ---- Preparing script text ----------------------------------------------

// A page's first <PELLARSCRIPT> block is its script, wrapped by two OUTPUT
// lines for the HTML before and after it. Then comment lines go, TABs become
// blanks, lines are trimmed and empty ones dropped, and a control line (IF,
// FOR, WHILE, ELSE) without BEGIN gets "begin"/"end;" around the one line (or
// the one control line and its statement) that follows it.
std::string TMachineThread::PrepareScript(std::string_view text) {
  std::vector<std::string> lines = platform::SplitLines(text);
  const std::string upperText = UpperCase(platform::JoinLines(lines));

  if (upperText.find("<PELLARSCRIPT>") != std::string::npos) {
    const std::string textL = platform::JoinLines(lines);
    const int64_t p = int64_t(Pos("<PELLARSCRIPT>", upperText));
    const int64_t q = int64_t(Pos("</PELLARSCRIPT>", upperText));
    const std::string script = Copy(textL, p + 14, q - p - 14);
    const std::string header = Copy(textL, 1, p - 1);
    const std::string footer = CopyFrom(textL, q + 15);
    // Header and footer belong to the machine's own scope, whatever its parent.
    item_->Repository->SetVariable(item_->Id, -1, "Script.HTMLHeader", header);
    item_->Repository->SetVariable(item_->Id, -1, "Script.HTMLFooter", footer);
    lines = platform::SplitLines(script);
    lines.insert(lines.begin(), "Output Script.HTMLHeader;");
    lines.push_back("Output Script.HTMLFooter;");
  }

  std::vector<std::string> cleaned;
  cleaned.reserve(lines.size());
  for (auto& line : lines) {
    if (line.starts_with("//")) continue;
    for (char& c : line)
      if (c == '\t') c = ' ';
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(' ');
    cleaned.push_back(line.substr(b, e - b + 1));
  }

  std::vector<std::string> upper;
  upper.reserve(cleaned.size());
  for (const auto& l : cleaned) upper.push_back(UpperCase(l));
  auto insertAt = [&](size_t at, const char* line, const char* upperLine) {
    // A control line at the very end has no body: its block is then empty.
    at = std::min(at, cleaned.size());
    cleaned.insert(cleaned.begin() + ptrdiff_t(at), line);
    upper.insert(upper.begin() + ptrdiff_t(at), upperLine);
  };
  auto upperAt = [&](size_t k) -> const std::string& {
    static const std::string kNone;
    return k < upper.size() ? upper[k] : kNone;
  };
  for (size_t j = 0; j < cleaned.size(); ++j) {
    if (!IsControlLine(upper[j])) continue;
    if (upperAt(j + 1).starts_with("BEGIN")) continue;
    insertAt(j + 1, "begin", "BEGIN");
    insertAt(IsControlLine(upperAt(j + 2)) ? j + 4 : j + 3, "end;", "END;");
  }
  return platform::JoinLines(cleaned);
}

// ---- Tokens -------------------------------------------------------------

// Separators outside double quotes are blank, "," (itself a token) and ";";
// the text after the last separator is dropped. Then index expressions are
// replaced by their values and "+:="/"-:=" are spelled out.
void TMachineThread::Tokenize(std::string_view statement) {
  Tokens.clear();
  std::string current;
  bool quoted = false;
  for (char c : statement) {
    if (!quoted && (c == ' ' || c == ',' || c == ';')) {
      if (!current.empty()) Tokens.push_back(current);
      if (c == ',') Tokens.emplace_back(",");
      current.clear();
    } else {
      current += c;
      if (c == '"') quoted = !quoted;
    }
  }

  for (auto& token : Tokens) {
    const size_t bracket = token.find('[');
    if (bracket == std::string::npos) continue;
    size_t quotes = 0;
    for (size_t i = 0; i < bracket; ++i) quotes += token[i] == '"';
    if (quotes % 2) break;  // this token and all later ones keep their text

    std::string rest = token + ".";
    std::string out;
    for (size_t dot; (dot = rest.find('.')) != std::string::npos;) {
      std::string s = rest.substr(0, dot);
      rest.erase(0, dot + 1);
      const int64_t a = int64_t(Pos("[", s));
      if (a > 0) {
        const std::string w = CopyFrom(s, a + 1);
        int depth = 1;
        int64_t e = int64_t(w.size()) + 1;
        for (size_t i = 0; i < w.size(); ++i) {
          depth += (w[i] == '[') - (w[i] == ']');
          if (depth == 0) {
            e = int64_t(i) + 1;
            break;
          }
        }
        std::string x = Copy(w, 1, e - 1);
        if (x.starts_with("^")) {
          // Search index: the position of the first element whose value (or
          // whose member F) equals V, or nothing.
          const int64_t eq = int64_t(Pos("=", x));
          const std::string field = Copy(x, 2, eq - 2);
          const std::string wanted = Eval(CopyFrom(x, eq + 1));
          const std::string list = out + Copy(s, 1, a - 1);
          const int32_t n = ToInteger(Eval(list + ".Count"), 0);
          x.clear();
          for (int32_t k = 0; k < n; ++k) {
            std::string element = list + "[" + IntToStr(k) + "]";
            if (!field.empty()) element += "." + field;
            if (Eval(element) == wanted) {
              x = IntToStr(k);
              break;
            }
          }
        }
        x = Eval(x);
        s = Copy(s, 1, a) + x + CopyFrom(s, a + e);
      }
      out += s;
      out += '.';
    }
    out.pop_back();
    token = std::move(out);
  }

  if (Tokens.size() >= 2 && (Tokens[1] == "+:=" || Tokens[1] == "-:=")) {
    const std::string op = Tokens[1].substr(0, 1);
    Tokens[1] = ":=";
    Tokens.insert(Tokens.begin() + 2, op);
    Tokens.insert(Tokens.begin() + 2, Tokens[0]);
  }
}

const std::string& TMachineThread::Token(size_t k) const {
  if (k >= Tokens.size()) throw StatementFailed{};
  return Tokens[k];
}

std::string TMachineThread::Eval(std::string_view expression) {
  return item_->Repository->Evaluate(item_->Id, item_->ParentId, expression);
}

std::string TMachineThread::Value(size_t k) { return Eval(Token(k)); }

// ---- Dispatch -----------------------------------------------------------

// Every keyword is compared, in this order, with token 0 as it stands at that
// moment (OUTPUT and NOTIFY rewrite it); the last handler that ran decides.
const TMachineThread::Keyword TMachineThread::kKeywords[] = {
    {"HTTP.GET", &TMachineThread::HttpGetCommand},   {"HTTP.POST", &TMachineThread::HttpPostCommand},
    {"HTTP.HEAD", &TMachineThread::HttpHeadCommand}, {"FORM.PARSE", &TMachineThread::ParseForm},
    {"FORM.SUBMIT", &TMachineThread::SubmitForm},    {"TRACE", &TMachineThread::TraceCommand},
    {"OUTPUT", &TMachineThread::OutputCommand},      {"NOTIFY", &TMachineThread::NotifyCommand},
    {"DUMP", &TMachineThread::DumpCommand},          {"HALT", &TMachineThread::HaltCommand},
    {"SHUTDOWN", &TMachineThread::ShutdownCommand},  {"CALL", &TMachineThread::CallCommand},
    {"SLEEP", &TMachineThread::SleepCommand},        {"SYNC", &TMachineThread::SyncCommand},
    {"EXEC", &TMachineThread::ExecCommand},          {"IF", &TMachineThread::IfStatement},
    {"FOR", &TMachineThread::ForStatement},          {"WHILE", &TMachineThread::WhileStatement},
    {"SORT", &TMachineThread::SortCommand},          {"CLEAN", &TMachineThread::CleanCommand},
    {"CLEAR", &TMachineThread::ClearCommand},        {"LOAD", &TMachineThread::LoadCommand},
    {"SAVE", &TMachineThread::SaveCommand},          {"WRITE", &TMachineThread::WriteCommand},
    {"SQL", &TMachineThread::SqlCommand},            {"THREAD", &TMachineThread::ThreadCommand},
};

bool TMachineThread::ExecuteStatement() {
  if (Tokens.empty() || Tokens[0].empty()) return false;
  bool result = false;
  if (Tokens.size() >= 2 && Tokens[1] == ":=")
    result = AssignStatement(*item_->Repository, item_->Id, item_->ParentId, Tokens);
  for (const auto& keyword : kKeywords) {
    if (Tokens.empty() || !platform::SameText(Tokens[0], keyword.name)) continue;
    try {
      result = (this->*keyword.handler)();
    } catch (...) {  // a handler's failure fails the statement, nothing more
      result = false;
    }
  }
  return result;
}

// ---- Blocks -------------------------------------------------------------

// End (exclusive) of the block at line k: one plain line, or a BEGIN line with
// everything up to its matching END;.
size_t TMachineThread::BlockEnd(size_t k) const {
  int depth = 0;
  size_t i = k;
  do {
    if (i >= Lines.size()) throw StatementFailed{};  // unbalanced BEGIN
    if (platform::SameText(Lines[i], "BEGIN")) ++depth;
    if (platform::SameText(Lines[i], "END;")) --depth;
    ++i;
  } while (depth != 0);
  return i;
}

// A copy of the block at line 1 goes in front of line 0; Execute then drops
// line 0 (the copy's first line), the copied body runs, then the loop line.
void TMachineThread::RepeatBlock() {
  const size_t end = BlockEnd(1);
  std::vector<std::string> body(Lines.begin() + 1, Lines.begin() + ptrdiff_t(end));
  Lines.insert(Lines.begin(), body.begin(), body.end());
}

void TMachineThread::DropBlock() {
  const size_t end = BlockEnd(1);
  Lines.erase(Lines.begin() + 1, Lines.begin() + ptrdiff_t(end));
}

bool TMachineThread::Condition(const std::string& l1, const std::string& r1, const std::string& l2,
                               const std::string& r2) {
  const bool c1 = CompareValues(l1, Token(2), r1) == "true";
  if (Tokens.size() < 6) return c1;
  const bool c2 = CompareValues(l2, Token(6), r2) == "true";
  const std::string join = UpperCase(Token(4));
  if (join == "AND") return c1 && c2;
  if (join == "OR") return c1 || c2;
  return false;
}

// IF left op right [AND|OR left2 op2 right2]: a true condition drops the ELSE
// block after its own; a false one drops its own block and uncovers the ELSE.
bool TMachineThread::IfStatement() {
  const std::string r1 = Value(3), l1 = Value(1);
  std::string r2, l2;
  if (Tokens.size() >= 6) {
    r2 = Value(7);
    l2 = Value(5);
  }
  if (Condition(l1, r1, l2, r2)) {
    const size_t m = BlockEnd(1);
    if (m < Lines.size() && platform::SameText(Lines[m], "ELSE")) {
      Lines.erase(Lines.begin() + ptrdiff_t(m));
      const size_t end = BlockEnd(m);
      Lines.erase(Lines.begin() + ptrdiff_t(m), Lines.begin() + ptrdiff_t(end));
    }
  } else {
    DropBlock();
    if (Lines.size() >= 2 && platform::SameText(Lines[1], "ELSE")) {
      Lines.erase(Lines.begin() + 1);  // the ELSE line
      Lines.erase(Lines.begin() + 1);  // the BEGIN of its block; its END; is skipped
    }
  }
  return true;
}

// FOR var := start TO end: the body runs with var = start .. end - 1; start,
// end and var are read again at every pass, and var is left empty.
bool TMachineThread::ForStatement() {
  const int64_t first = ToInteger(Value(3), 0);
  const std::string var = Token(1);
  const int64_t current = ToInteger(Value(1), int32_t(first - 1));
  const int64_t limit = int64_t(ToInteger(Value(5), 0)) - 1;
  if (current < limit) {
    item_->Repository->SetVariable(item_->Id, item_->ParentId, var, IntToStr(current + 1));
    RepeatBlock();
  } else {
    item_->Repository->SetVariable(item_->Id, item_->ParentId, var, "");
    DropBlock();
  }
  return true;
}

// WHILE left op right [AND|OR ...]: like FOR without a counter. The guard
// stops a loop whose operand values have not changed for 1000 evaluations.
bool TMachineThread::WhileStatement() {
  const std::string l1 = Value(1), r1 = Value(3);
  std::string l2, r2;
  if (Tokens.size() >= 6) {
    l2 = Value(5);
    r2 = Value(7);
  }
  bool condition = Condition(l1, r1, l2, r2);
  const std::string key = l1 + r1 + l2 + r2;
  if (key != last_while_key_) {
    last_while_key_ = key;
    while_repeats_ = 0;
  } else {
    ++while_repeats_;
  }
  if (while_repeats_ > 1000) {
    std::string message = "While deadlock broken > ";
    for (const auto& t : Tokens) message += t + "\r\n";
    RaiseEvent("Notify", message);
    condition = false;
  }
  if (condition)
    RepeatBlock();
  else
    DropBlock();
  return true;
}

}  // namespace ps5x::engine

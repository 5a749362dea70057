// The machine thread's body, script preparation, tokenizing, dispatch and the
// block statements IF, FOR and WHILE.
#include "engine/machine_thread.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <thread>
#include <utility>

#include "engine/assignment.h"
#include "engine/events.h"
#include "engine/expression.h"
#include "engine/limits.h"
#include "engine/machine_http.h"
#include "engine/machine_repository.h"
#include "engine/work_limits.h"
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

// The tags that cut a page's script out of its HTML, and the wrapping lines.
constexpr std::string_view kScriptOpen = "<PELLARSCRIPT>";
constexpr std::string_view kScriptClose = "</PELLARSCRIPT>";
constexpr const char* kOutputHeader = "Output Script.HTMLHeader;";
constexpr const char* kOutputFooter = "Output Script.HTMLFooter;";

// A control line (compared without letter case): its body is one block.
bool IsControlLine(std::string_view line) {
  return platform::StartsWithText(line, "IF ") || platform::StartsWithText(line, "FOR ") ||
         platform::StartsWithText(line, "WHILE ") || platform::SameText(line, "ELSE");
}

// True when the texts of a, joined, equal those of b, joined: "ab" + "c"
// equals "a" + "bc". Reads no further than the first difference.
bool SameJoinedText(const std::array<SharedText, 4>& a, const std::array<SharedText, 4>& b) {
  size_t sizeA = 0, sizeB = 0;
  for (const auto& t : a) sizeA += t.size();
  for (const auto& t : b) sizeB += t.size();
  if (sizeA != sizeB) return false;
  size_t i = 0, j = 0;      // the piece of a and of b being compared
  size_t atA = 0, atB = 0;  // how far into them
  for (;;) {
    while (i < a.size() && atA == a[i].size()) ++i, atA = 0;
    while (j < b.size() && atB == b[j].size()) ++j, atB = 0;
    if (i == a.size() || j == b.size()) return true;  // equal sizes: both ended
    const std::string_view x = a[i].View().substr(atA), y = b[j].View().substr(atB);
    const size_t n = std::min(x.size(), y.size());
    if (x.substr(0, n) != y.substr(0, n)) return false;
    atA += n;
    atB += n;
  }
}

}  // namespace

// ---- Program lines ------------------------------------------------------

// Steps 1 to 4 of tokenizing: separators outside double quotes are blank,
// "," (itself a token) and ";"; the text after the last separator is dropped.
// Also what tokens 0 and 1 decide, where index resolution cannot change them.
ProgramLine::Split TMachineThread::SplitStatement(std::string_view statement) {
  ProgramLine::Split split;
  auto& tokens = split.tokens;
  std::string current;
  bool quoted = false;
  for (char c : statement) {
    if (!quoted && (c == ' ' || c == ',' || c == ';')) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
      if (c == ',') tokens.emplace_back(",");
    } else {
      current += c;
      if (c == '"') quoted = !quoted;
    }
  }
  // Index resolution stops at the first token with "[" that has an odd
  // number of double quotes before its first "[".
  split.indexesUntil = tokens.size();
  for (size_t k = 0; k < tokens.size(); ++k) {
    const size_t bracket = tokens[k].find('[');
    if (bracket == std::string::npos) continue;
    size_t quotes = 0;
    for (size_t i = 0; i < bracket; ++i) quotes += tokens[k][i] == '"';
    if (quotes % 2) {
      split.indexesUntil = k;
      break;
    }
    split.hasIndexes = true;
  }
  // A token without "[" keeps its text through index resolution.
  if (!tokens.empty() && tokens[0].find('[') == std::string::npos) split.keyword = FindKeyword(tokens[0], 0);
  split.compound = tokens.size() >= 2 && (tokens[1] == "+:=" || tokens[1] == "-:=");
  return split;
}

ProgramLine::ProgramLine(std::string text)
    : text_(std::move(text)),
      begin_(platform::SameText(text_, "BEGIN")),
      end_(platform::SameText(text_, "END;")),
      else_(platform::SameText(text_, "ELSE")) {}

LinePtr LinePtr::Make(std::string text) {
  LinePtr made;
  made.line_ = new ProgramLine(std::move(text));
  made.line_->references_ = 1;
  return made;
}

const ProgramLine::Split& ProgramLine::Tokens() const {
  if (!split_) split_ = TMachineThread::SplitStatement(text_);
  return *split_;
}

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
  // Invariant: a child ends only after it was added.
  assert(child_count_ > 0);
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
    Body();
    http_.reset();
    // Before the count of live threads drops: a process that waits for its
    // machines and then ends must find nothing of this thread left.
    platform::HttpClient::ReleaseThreadState();
    delete this;
  }).detach();
}

bool TMachineThread::WaitForAllThreads(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_threads_mutex);
  return g_threads_cv.wait_for(lock, timeout, [] { return g_threads_alive == 0; });
}

int TMachineThread::RunningThreads() {
  std::lock_guard lock(g_threads_mutex);
  return g_threads_alive;
}

int TMachineThread::StatusCode() const { return http_ ? http_->StatusCode() : 0; }

const std::string& TMachineThread::CurrentStatement() const {
  static const std::string kNone;
  return current_line_ ? current_line_->Text() : kNone;
}

MachineHttp& TMachineThread::Http() {
  if (!http_)
    http_ = std::make_unique<MachineHttp>(
        *item_, [this](std::string_view type, const std::string& message) { RaiseEvent(type, message); });
  return *http_;
}

// The last resort: whatever escapes the machine's body is logged with a beep
// and ends the machine with "Aborted" (unless it had ended already), so that
// its scheduler and the page waiting for it are released; the process goes on.
void TMachineThread::Body() {
  try {
    AbortScope abortRequest(item_->Aborted);
    Execute();
  } catch (const std::exception& e) {
    platform::Log("Machine " + IntToStr(item_->Id) + ": " + e.what());
    platform::Beep("machine thread");
  } catch (...) {
    platform::Beep("machine thread");
  }
  if (!end_raised_) {
    try {
      item_->Aborted = true;
      end_raised_ = true;
      RaiseEvent(events::kAborted, "");
    } catch (...) {
    }
  }
  CleanUp();
}

void TMachineThread::Execute() {
  std::string text;
  for (const auto& line : item_->Script) {
    text += line;
    text += platform::kCRLF;
  }
  try {
    InsertLines(0, PrepareLines(text));
  } catch (const EAborted&) {
    Lines.clear();  // aborted while preparing: nothing runs
  }
  text = std::string();
  RaiseEvent(events::kStart, "");

  auto& queue = platform::MessageQueue::Current();
  while (!item_->Aborted && !Lines.empty()) {
    if (Lines.front()->IsStructure()) {  // BEGIN and END; only shape blocks
      Lines.pop_front();
      continue;
    }
    current_line_ = Lines.front();
    bool succeeded = false, aborted = false;
    try {
      TokenizeLine(*current_line_);
      if (TraceOn) {
        std::string message = current_line_->Text() + " >>> ";
        for (const auto& t : Tokens) message += t + " ";
        RaiseEvent(events::kTrace, message);
      }
      succeeded = ExecuteStatement();
    } catch (const EAborted&) {
      aborted = true;  // the machine ends at the loop's test
    } catch (...) {
      // A statement's failure (tokens it could not resolve, memory) stays
      // with the statement.
    }
    if (!succeeded && !aborted && StatusCode() == 0) RaiseEvent(events::kSyntaxError, current_line_->Text());
    if (!Lines.empty()) Lines.pop_front();
    queue.ProcessMessages();
  }

  WaitForChildren();
  end_raised_ = true;
  if (item_->Aborted)
    RaiseEvent(events::kAborted, "");
  else
    RaiseEvent(events::kDone, IntToStr(StatusCode()));
}

void TMachineThread::CleanUp() {
  try {
    http_.reset();
    Lines.clear();
    Tokens.clear();
    prepared_files_.clear();
    current_line_ = LinePtr();
    if (item_->Repository) item_->Repository->ClearMachineVariables(item_->Id);
    item_.reset();
  } catch (...) {
    platform::Beep("machine clean-up");
  }
}

void TMachineThread::RaiseEvent(std::string_view eventType, const std::string& eventMessage) {
  try {
    const std::string type(eventType);
    platform::Synchronize([&] {
      if (OnMachineEvent) OnMachineEvent(*this, type, eventMessage);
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

std::string TMachineThread::PrepareScript(std::string_view text) { return platform::JoinLines(PrepareLines(text)); }

void TMachineThread::InsertLines(size_t at, const std::vector<std::string>& lines) {
  std::vector<LinePtr> made;
  made.reserve(lines.size());
  for (const auto& l : lines) made.push_back(LinePtr::Make(l));
  Lines.insert(Lines.begin() + ptrdiff_t(at), made.begin(), made.end());
}

// A page's first <PELLARSCRIPT> block is its script, wrapped by two OUTPUT
// lines for the HTML before and after it. Then comment lines go, TABs become
// blanks, lines are trimmed and empty ones dropped, and a control line (IF,
// FOR, WHILE, ELSE) without BEGIN gets "begin"/"end;" around the one line (or
// the one control line and its statement) that follows it.
//
// The implicit lines go in at most four lines ahead of the control line being
// looked at, so the walk keeps only a short stretch of lines ahead of it in a
// deque (inserting there costs nothing) and moves every line out behind it
// once: preparation is linear in the length of the script.
std::vector<std::string> TMachineThread::PrepareLines(std::string_view text) {
  std::vector<std::string> lines = platform::SplitLines(text);

  const std::string textL = platform::JoinLines(lines);
  if (const size_t open = platform::FindText(textL, kScriptOpen); open != std::string::npos) {
    // Positions count from 1 as the system's texts do; q is 0 when there is
    // no closing tag, which leaves an empty script and the footer from the
    // page's 15th character on.
    const int64_t p = int64_t(open) + 1;
    const size_t close = platform::FindText(textL, kScriptClose);
    const int64_t q = close == std::string::npos ? 0 : int64_t(close) + 1;
    const int64_t openLength = int64_t(kScriptOpen.size()), closeLength = int64_t(kScriptClose.size());
    const std::string script = Copy(textL, p + openLength, q - p - openLength);
    const std::string header = Copy(textL, 1, p - 1);
    const std::string footer = CopyFrom(textL, q + closeLength);
    // Header and footer belong to the machine's own scope, whatever its parent.
    item_->Repository->SetVariable(item_->Id, -1, "Script.HTMLHeader", header);
    item_->Repository->SetVariable(item_->Id, -1, "Script.HTMLFooter", footer);
    lines = platform::SplitLines(script);
    lines.insert(lines.begin(), kOutputHeader);
    lines.push_back(kOutputFooter);
  }

  // Clean the lines.
  std::vector<std::string> cleaned;
  cleaned.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i % kPreparePollLines == 0) PollAbortRequest();
    std::string& line = lines[i];
    if (line.starts_with("//")) continue;
    for (char& c : line)
      if (c == '\t') c = ' ';
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    const size_t e = line.find_last_not_of(' ');
    cleaned.push_back(line.substr(b, e - b + 1));
  }
  lines = std::vector<std::string>();

  // Implicit blocks. The list being rewritten is out, then ahead, then the
  // cleaned lines from next on; line j of the walk is ahead.front().
  std::vector<std::string> out;
  out.reserve(cleaned.size() + cleaned.size() / 2);
  std::deque<std::string> ahead;
  size_t next = 0;
  // Makes line j + k reachable in ahead when the list has it.
  auto reach = [&](size_t k) {
    while (ahead.size() <= k && next < cleaned.size()) ahead.push_back(std::move(cleaned[next++]));
    return k < ahead.size();
  };
  // Inserts at line j + k; a position past the end of the list is its end.
  auto insertAt = [&](size_t k, const char* line) {
    reach(k);
    ahead.insert(ahead.begin() + ptrdiff_t(std::min(k, ahead.size())), line);
  };
  for (size_t j = 0; reach(0); ++j) {
    if (j % kPreparePollLines == 0) PollAbortRequest();
    if (IsControlLine(ahead.front()) && !(reach(1) && platform::StartsWithText(ahead[1], "BEGIN"))) {
      insertAt(1, "begin");
      // A body that is itself an unbraced control line leaves room for its
      // own begin, statement and end;.
      insertAt(reach(2) && IsControlLine(ahead[2]) ? 4 : 3, "end;");
    }
    out.push_back(std::move(ahead.front()));
    ahead.pop_front();
  }
  // Invariant: every line went through the walk.
  assert(next == cleaned.size() && ahead.empty());
  return out;
}

// ---- Tokens -------------------------------------------------------------

// Separators outside double quotes are blank, "," (itself a token) and ";";
// the text after the last separator is dropped. Then index expressions are
// replaced by their values and "+:="/"-:=" are spelled out.
void TMachineThread::Tokenize(std::string_view statement) {
  ProgramLine::Split split = SplitStatement(statement);
  Tokens = std::move(split.tokens);
  if (split.hasIndexes) ResolveIndexes(split.indexesUntil);
  SpellOutCompoundAssignment();
  first_keyword_ = split.keyword;
}

// The same for a program line, whose splitting is worked out once.
void TMachineThread::TokenizeLine(const ProgramLine& line) {
  const ProgramLine::Split& split = line.Tokens();
  Tokens.assign(split.tokens.begin(), split.tokens.end());
  if (split.hasIndexes) {
    ResolveIndexes(split.indexesUntil);
    SpellOutCompoundAssignment();
  } else if (split.compound) {
    SpellOutCompoundAssignment();
  }
  first_keyword_ = split.keyword;
}

// Every token before `until` that holds "[" has its index expressions
// replaced by their values: the token is walked in dot-separated parts, and
// the first "[" of each part is resolved (its text up to the matching "]",
// or to the part's end, is evaluated; the rest of the part stays).
void TMachineThread::ResolveIndexes(size_t until) {
  std::string out;
  for (size_t k = 0; k < until && k < Tokens.size(); ++k) {
    const std::string& token = Tokens[k];
    if (token.find('[') == std::string::npos) continue;
    out.clear();
    for (size_t start = 0;;) {
      const size_t dot = token.find('.', start);
      const std::string_view s = std::string_view(token).substr(start, dot == std::string::npos ? dot : dot - start);
      const size_t a = s.find('[');
      if (a == std::string_view::npos) {
        out += s;
      } else {
        const std::string_view w = s.substr(a + 1);
        int depth = 1;
        size_t e = w.size();  // where the depth first comes back to 0
        for (size_t i = 0; i < w.size(); ++i) {
          depth += (w[i] == '[') - (w[i] == ']');
          if (depth == 0) {
            e = i;
            break;
          }
        }
        std::string x(w.substr(0, e));
        if (x.starts_with("^")) {
          // Search index ^F=V: the position of the first element whose value
          // (or whose member F) equals V, or nothing.
          const int64_t eq = int64_t(Pos("=", x));
          const std::string field = Copy(x, 2, eq - 2);
          const std::string wanted = Eval(CopyFrom(x, eq + 1));
          const std::string list = out + std::string(s.substr(0, a));
          const int32_t n = ToInteger(Eval(list + ".Count"), 0);
          x.clear();
          for (int32_t i = 0; i < n; ++i) {
            PollAbortRequest();
            std::string element = list + "[" + IntToStr(i) + "]";
            if (!field.empty()) element += "." + field;
            if (Eval(element) == wanted) {
              x = IntToStr(i);
              break;
            }
          }
        }
        out += s.substr(0, a + 1);
        out += SharedEval(x).View();
        out += s.substr(std::min(a + 1 + e, s.size()));  // the closing "]" and anything after it
      }
      if (dot == std::string::npos) break;
      out += '.';
      start = dot + 1;
    }
    Tokens[k] = out;
  }
}

// "+:=" and "-:=" become ":=" with the target and the operator in front of
// the operand: x +:= 1 is x := x + 1.
void TMachineThread::SpellOutCompoundAssignment() {
  if (Tokens.size() < 2) return;
  const std::string& t = Tokens[1];
  if (t.size() != 3 || t[1] != ':' || t[2] != '=' || (t[0] != '+' && t[0] != '-')) return;
  const std::string op(1, t[0]);
  Tokens[1] = ":=";
  Tokens.insert(Tokens.begin() + 2, op);
  Tokens.insert(Tokens.begin() + 2, Tokens[0]);
}

const std::string& TMachineThread::Token(size_t k) const {
  if (k >= Tokens.size()) throw StatementFailed{};
  return Tokens[k];
}

std::string TMachineThread::Eval(std::string_view expression) {
  return item_->Repository->Evaluate(item_->Id, item_->ParentId, expression);
}

std::string TMachineThread::Value(size_t k) { return Eval(Token(k)); }

SharedText TMachineThread::SharedEval(std::string_view expression) {
  return item_->Repository->EvaluateShared(item_->Id, item_->ParentId, expression);
}

SharedText TMachineThread::SharedValue(size_t k) { return SharedEval(Token(k)); }

// ---- Dispatch -----------------------------------------------------------

// Every keyword is compared, in this order, with token 0 as it stands at that
// moment (OUTPUT and NOTIFY rewrite it); the last handler that ran decides.
const TMachineThread::Keyword TMachineThread::kKeywords[] = {
    {"HTTP.GET", &TMachineThread::HttpGetCommand},
    {"HTTP.POST", &TMachineThread::HttpPostCommand},
    {"HTTP.HEAD", &TMachineThread::HttpHeadCommand},
    {"FORM.PARSE", &TMachineThread::ParseForm},
    {"FORM.SUBMIT", &TMachineThread::SubmitForm},
    {"TRACE", &TMachineThread::TraceCommand},
    {"OUTPUT", &TMachineThread::OutputCommand},
    {"NOTIFY", &TMachineThread::NotifyCommand},
    {"DUMP", &TMachineThread::DumpCommand},
    {"HALT", &TMachineThread::HaltCommand},
    {"SHUTDOWN", &TMachineThread::ShutdownCommand},
    {"CALL", &TMachineThread::CallCommand},
    {"SLEEP", &TMachineThread::SleepCommand},
    {"SYNC", &TMachineThread::SyncCommand},
    {"EXEC", &TMachineThread::ExecCommand},
    {"IF", &TMachineThread::IfStatement},
    {"FOR", &TMachineThread::ForStatement},
    {"WHILE", &TMachineThread::WhileStatement},
    {"SORT", &TMachineThread::SortCommand},
    {"CLEAN", &TMachineThread::CleanCommand},
    {"CLEAR", &TMachineThread::ClearCommand},
    {"LOAD", &TMachineThread::LoadCommand},
    {"SAVE", &TMachineThread::SaveCommand},
    {"WRITE", &TMachineThread::WriteCommand},
    {"SQL", &TMachineThread::SqlCommand},
    {"THREAD", &TMachineThread::ThreadCommand},
};

size_t TMachineThread::FindKeyword(std::string_view token, size_t from) {
  constexpr size_t kCount = std::size(kKeywords);
  for (size_t k = from; k < kCount; ++k)
    if (token.size() == kKeywords[k].name.size() && platform::SameText(token, kKeywords[k].name)) return k;
  return kCount;
}

// Keywords differ from each other, so token 0 names at most one of them at a
// time; after a handler has run, only the keywords after it are looked at
// again, against token 0 as that handler left it.
bool TMachineThread::ExecuteStatement() {
  if (Tokens.empty() || Tokens[0].empty()) {
    first_keyword_ = ProgramLine::kUnknownKeyword;
    return false;
  }
  bool result = false;
  if (Tokens.size() >= 2 && Tokens[1] == ":=") {
    try {
      result = AssignStatement(*item_->Repository, item_->Id, item_->ParentId, Tokens);
    } catch (const EAborted&) {
      throw;
    } catch (...) {  // a failed assignment fails the statement, nothing more
      result = false;
    }
  }
  const size_t known = std::exchange(first_keyword_, ProgramLine::kUnknownKeyword);
  const size_t first = known != ProgramLine::kUnknownKeyword ? known : FindKeyword(Tokens[0], 0);
  for (size_t k = first; k < std::size(kKeywords);
       k = Tokens.empty() ? std::size(kKeywords) : FindKeyword(Tokens[0], k + 1)) {
    const Keyword& keyword = kKeywords[k];
    try {
      result = (this->*keyword.handler)();
    } catch (const EAborted&) {
      throw;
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
    if (Lines[i]->IsBegin()) ++depth;
    if (Lines[i]->IsEnd()) --depth;
    ++i;
  } while (depth != 0);
  return i;
}

// A copy of the block at line 1 goes in front of line 0; Execute then drops
// line 0 (the copy's first line), the copied body runs, then the loop line.
void TMachineThread::RepeatBlock() {
  const size_t end = BlockEnd(1);
  block_copy_.assign(Lines.begin() + 1, Lines.begin() + ptrdiff_t(end));
  Lines.insert(Lines.begin(), block_copy_.begin(), block_copy_.end());
  block_copy_.clear();
}

void TMachineThread::DropBlock() {
  const size_t end = BlockEnd(1);
  Lines.erase(Lines.begin() + 1, Lines.begin() + ptrdiff_t(end));
}

bool TMachineThread::Condition(std::string_view l1, std::string_view r1, std::string_view l2, std::string_view r2) {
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
  const SharedText r1 = SharedValue(3), l1 = SharedValue(1);
  SharedText r2, l2;
  if (Tokens.size() >= 6) {
    r2 = SharedValue(7);
    l2 = SharedValue(5);
  }
  if (Condition(l1, r1, l2, r2)) {
    const size_t m = BlockEnd(1);
    if (m < Lines.size() && Lines[m]->IsElse()) {
      Lines.erase(Lines.begin() + ptrdiff_t(m));
      const size_t end = BlockEnd(m);
      Lines.erase(Lines.begin() + ptrdiff_t(m), Lines.begin() + ptrdiff_t(end));
    }
  } else {
    DropBlock();
    if (Lines.size() >= 2 && Lines[1]->IsElse()) {
      Lines.erase(Lines.begin() + 1);  // the ELSE line
      Lines.erase(Lines.begin() + 1);  // the BEGIN of its block; its END; is skipped
    }
  }
  return true;
}

// FOR var := start TO end: the body runs with var = start .. end - 1; start,
// end and var are read again at every pass, and var is left empty.
bool TMachineThread::ForStatement() {
  const int64_t first = ToInteger(SharedValue(3), 0);
  const std::string& var = Token(1);
  if (IsPlainVariable(var) && EvaluationIsPure(Token(5))) {
    // The usual loop variable: read and written in one step of the store
    // (the end is evaluated first, which changes nothing since it has no
    // side effects).
    struct Pass {
      int64_t first, limit;
      bool counted = false, repeat = false;
    } pass{first, int64_t(ToInteger(SharedValue(5), 0)) - 1};
    item_->Repository->UpdateVariable(item_->Id, item_->ParentId, var, [&pass](SharedText& value) {
      const int64_t current = ToInteger(value, int32_t(pass.first - 1));
      pass.counted = true;
      pass.repeat = current < pass.limit;
      value = pass.repeat ? SharedText(IntToStr(current + 1)) : SharedText();
    });
    if (pass.counted) {
      if (pass.repeat)
        RepeatBlock();
      else
        DropBlock();
      return true;
    }
  }
  const int64_t current = ToInteger(SharedValue(1), int32_t(first - 1));
  const int64_t limit = int64_t(ToInteger(SharedValue(5), 0)) - 1;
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
// stops a loop whose operand values have not changed for kWhileGuardRepeats
// evaluations.
bool TMachineThread::WhileStatement() {
  std::array<SharedText, 4> key;  // L1, R1, L2, R2
  key[0] = SharedValue(1);
  key[1] = SharedValue(3);
  if (Tokens.size() >= 6) {
    key[2] = SharedValue(5);
    key[3] = SharedValue(7);
  }
  bool condition = Condition(key[0], key[1], key[2], key[3]);
  // The guard's key is the four values joined. They are kept apart (a long
  // page among them is not copied) and compared as if joined.
  if (!SameJoinedText(key, last_while_key_)) {
    last_while_key_ = std::move(key);
    while_repeats_ = 0;
  } else {
    ++while_repeats_;
  }
  if (while_repeats_ > kWhileGuardRepeats) {
    std::string message = "While deadlock broken > ";
    for (const auto& t : Tokens) message += t + "\r\n";
    RaiseEvent(events::kNotify, message);
    condition = false;
  }
  if (condition)
    RepeatBlock();
  else
    DropBlock();
  return true;
}

}  // namespace ps5x::engine

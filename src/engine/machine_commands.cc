// The script commands other than the block statements, the HTTP commands and
// the form commands. Each handler answers true when it has done its work; a
// missing token or a failed operation makes it answer false (what it did
// before stays done).
#include <algorithm>
#include <chrono>

#include "engine/assignment.h"
#include "engine/events.h"
#include "engine/limits.h"
#include "engine/machine_http.h"
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "platform/log.h"
#include "platform/message_loop.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::UpperCase;

bool TMachineThread::HttpGetCommand() { return Http().Request(MachineHttp::Kind::kGet); }
bool TMachineThread::HttpPostCommand() { return Http().Request(MachineHttp::Kind::kPost); }
bool TMachineThread::HttpHeadCommand() { return Http().Request(MachineHttp::Kind::kHead); }

bool TMachineThread::TraceCommand() {
  const std::string word = UpperCase(Token(1));
  if (word == "ON") TraceOn = true;
  if (word == "OFF") TraceOn = false;
  return true;
}

// OUTPUT and NOTIFY: the arguments are the right side of an assignment to the
// variable output (notify) and the value assigned is raised as the event.
// When the assignment fails the variable keeps its value and that value is
// raised. The raised value is the one this machine computed, never the
// variable read back: sibling machines share their parent's output, and one
// of them may have written it in between.
bool TMachineThread::AssignInto(const char* variable, std::string_view eventType) {
  Tokens[0] = variable;
  Tokens.insert(Tokens.begin() + 1, ":=");
  std::string value;
  if (!AssignStatement(*item_->Repository, item_->Id, item_->ParentId, Tokens, &value)) value = Eval(variable);
  RaiseEvent(eventType, value);
  return true;
}

bool TMachineThread::OutputCommand() { return AssignInto("output", events::kOutput); }
bool TMachineThread::NotifyCommand() { return AssignInto("notify", events::kNotify); }

bool TMachineThread::DumpCommand() {
  const std::string prefix = Tokens.size() > 1 ? Tokens[1] : std::string();
  RaiseEvent(events::kDump, item_->Repository->DumpVariables(item_->Id, prefix, false));
  return true;
}

bool TMachineThread::HaltCommand() {
  const std::string word = Tokens.size() > 1 ? Tokens[1] : std::string();
  Lines.clear();
  RaiseEvent(events::kHalt, word);
  return true;
}

bool TMachineThread::ShutdownCommand() {
  RaiseEvent(events::kShutdown, "");
  return true;
}

// CALL file: the file's prepared lines replace the CALL line and run next, in
// this machine, with its variables. A missing file runs nothing.
bool TMachineThread::CallCommand() {
  const std::string path = item_->Repository->BasePath() + Value(1);
  std::string text = item_->Repository->LoadText(path);
  const std::vector<LinePtr> lines = PreparedFileLines(path, std::move(text));
  Lines.pop_front();
  Lines.insert(Lines.begin(), lines.begin(), lines.end());
  InsertLines(0, {std::string()});  // Execute drops it after this statement
  return true;
}

// A machine calls the same few files over and over (an adapter's helpers,
// once for every row of a page): the lines prepared from a file's text are
// kept, and used again while the file still has that text, their statements
// already split from their earlier runs. Preparing is a function of the text
// alone, except for a page script, which also sets Script.HTMLHeader and
// Script.HTMLFooter: such a text is prepared afresh every time.
std::vector<LinePtr> TMachineThread::PreparedFileLines(const std::string& path, std::string text) {
  for (auto it = prepared_files_.begin(); it != prepared_files_.end(); ++it) {
    if (it->path != path || it->text != text) continue;
    std::rotate(it, it + 1, prepared_files_.end());  // most recently used last
    return prepared_files_.back().lines;
  }
  std::vector<LinePtr> lines;
  for (auto& line : PrepareLines(platform::NormaliseLines(text))) lines.push_back(LinePtr::Make(std::move(line)));
  if (text.size() <= kCallCacheTextLimit && platform::FindText(text, "<PELLARSCRIPT>") == std::string::npos) {
    if (prepared_files_.size() >= kCallCacheFiles) prepared_files_.erase(prepared_files_.begin());
    prepared_files_.push_back({path, std::move(text), lines});
  }
  return lines;
}

// THREAD file[(name=value)]: the scheduler starts a child machine; without
// AllowThreads the file (the whole value) runs inline as with CALL.
bool TMachineThread::ThreadCommand() {
  if (!item_->AllowThreads) return CallCommand();
  RaiseEvent(events::kThread, item_->Repository->BasePath() + Value(1));
  return true;
}

bool TMachineThread::SyncCommand() { return WaitForChildren(); }

// EXEC text: the prepared text runs next as one program line.
bool TMachineThread::ExecCommand() {
  InsertLines(1, {PrepareScript(Value(1))});
  return true;
}

// SLEEP [ms]: a literal number of milliseconds (kDefaultSleepMs when it is
// none); the thread's timers keep firing meanwhile. A negative count waits
// nothing. The wait is cut into short slices so that an abort request (HALT
// all, the shutdown, a time-out) ends it within one slice rather than leaving
// the shutdown to wait for a long sleep.
bool TMachineThread::SleepCommand() {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const int32_t ms = platform::ToInteger(Token(1), int32_t(kDefaultSleepMs));
  const auto deadline = platform::Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  platform::Delay(0);
  for (auto now = platform::Clock::now(); now < deadline && !item_->Aborted; now = platform::Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    platform::Delay(uint32_t(std::min(left, std::chrono::milliseconds(kSlice)).count() + 1));
  }
  return true;
}

bool TMachineThread::SortCommand() {
  const std::string list = Token(1);
  std::string key;
  if (Tokens.size() > 3) {
    key = Token(3);
  } else if (Tokens.size() == 3) {
    return false;  // SORT list BY; names no key
  }
  item_->Repository->SortArray(item_->Id, item_->ParentId, list, key);
  return true;
}

bool TMachineThread::CleanCommand() {
  const std::string name = Token(1);
  const std::string value = Eval("Clean(" + name + ")");
  item_->Repository->SetVariable(item_->Id, item_->ParentId, name, value);
  return true;
}

bool TMachineThread::ClearCommand() {
  item_->Repository->DeleteVariable(item_->Id, item_->ParentId, Token(1));
  return true;
}

bool TMachineThread::LoadCommand() {
  item_->Repository->LoadVariables(item_->Id, item_->Repository->BasePath() + Value(1));
  return true;
}

// SAVE prefix TO file: prefix is the value of token 1, or token 1 as written
// when that value is empty.
bool TMachineThread::SaveCommand() {
  std::string prefix = Value(1);
  if (prefix.empty()) prefix = Token(1);
  const std::string relative = Value(3);
  if (WriteRefused(relative, true)) return false;
  item_->Repository->SaveVariables(item_->Id, prefix, item_->Repository->BasePath() + relative);
  return true;
}

// Scripts come from pages and archives that sites and updates supply: none
// may overwrite the program (see ScriptWriteRefusal). A refused write fails
// its statement and is logged.
bool TMachineThread::WriteRefused(const std::string& relative, bool archiveEntry) {
  const std::string why = item_->Repository->ScriptWriteRefusal(relative, archiveEntry);
  if (why.empty()) return false;
  platform::Log("Machine " + std::to_string(item_->Id) + " may not write " + relative + ": " + why);
  return true;
}

// WRITE text AS file writes a plain file below the program's folder (missing
// folders are created, an existing file replaced); WRITE text TO file stores
// an archive entry through the repository.
bool TMachineThread::WriteCommand() {
  const std::string relative = Value(3);
  const std::string file = item_->Repository->BasePath() + relative;
  const std::string text = Value(1);
  const bool entry = UpperCase(Token(2)) != "AS";
  if (WriteRefused(relative, entry)) return false;
  if (entry) {
    item_->Repository->SaveText(text, file);
    return true;
  }
  const std::string native = platform::NativePath(file);
  if (!platform::CreateFolders(native)) return false;
  return platform::ReplaceFile(native, platform::NormaliseLines(text));
}

bool TMachineThread::SqlCommand() {
  RaiseEvent(events::kSql, Value(1));
  return true;
}

}  // namespace ps5x::engine

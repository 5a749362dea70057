#include "server/page_server.h"

#include <chrono>
#include <random>

#include "engine/events.h"
#include "engine/machine_http.h"
#include "platform/log.h"
#include "platform/message_loop.h"
#include "platform/random.h"
#include "platform/text.h"
#include "server/admission.h"

namespace ps5x::server {

namespace events = engine::events;
using platform::IntToStr;
using platform::UpperCase;

namespace {

// "+" becomes a space, "%" and two hexadecimal digits the byte; every other
// character stays, a "%" without two digits too.
std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && platform::HexDigitValue(s[i + 1]) >= 0 &&
               platform::HexDigitValue(s[i + 2]) >= 0) {
      out += char(platform::HexDigitValue(s[i + 1]) * 16 + platform::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One pair of a query text, taken off its front: the name is the text before
// the first "=" (empty when there is none, and then nothing is removed for
// it), the value the text before the next "&" (empty when there is none).
void TakePair(std::string& t, std::string& name, std::string& value) {
  const size_t eq = t.find('=');
  name = eq == std::string::npos ? std::string() : t.substr(0, eq);
  if (eq != std::string::npos) t.erase(0, eq + 1);
  const size_t amp = t.find('&');
  value = amp == std::string::npos ? std::string() : t.substr(0, amp);
  if (amp != std::string::npos) t.erase(0, amp + 1);
}

// Whether a query name stays within kMaxQueryElementIndex and
// kMaxQueryNameComponents, read as the store reads names: "[" separates like
// ".", and a component ending in "]" is an index (decimal or hexadecimal, as
// ToInteger reads it).
bool QueryNameAllowed(std::string_view name) {
  size_t start = 0;
  int components = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '.' && name[i] != '[') continue;
    // "Query." adds one component to the name's own.
    if (++components > kMaxQueryNameComponents - 1) return false;
    const std::string_view comp = name.substr(start, i - start);
    if (!comp.empty() && comp.back() == ']' &&
        platform::ToInteger(comp.substr(0, comp.size() - 1), -1) >= kMaxQueryElementIndex)
      return false;
    start = i + 1;
  }
  return true;
}

// Adds value to <prefix><name> of the machine, joined with 0xB6 to a value it
// already has. The old value is read as a variable, not evaluated: names come
// from any page the browser shows, and must not run expressions.
void AddVariableValue(engine::TMachineRepository& repository, int32_t id, std::string_view prefix,
                      const std::string& name, std::string value) {
  if (!QueryNameAllowed(name)) return;
  const std::string variable = std::string(prefix) + name;
  const std::string old = repository.GetVariable(id, -1, variable);
  if (!old.empty()) value = old + kValueJoin + value;
  repository.SetVariable(id, -1, variable, value);
}

// The log line of every request of a resource.
std::string ResourceLogLine(std::string_view path, std::string_view queryString) {
  std::string line = ">>>";
  line += path;
  line += '?';
  line += queryString;
  return line;
}

}  // namespace

// ---- EventInbox ------------------------------------------------------------------

void EventInbox::Pull() {
  for (auto& e : machine_.TakeEvents()) events_.push_back(std::move(e));
}

std::deque<engine::TMachineEventItem> EventInbox::TakeAll() {
  Pull();
  std::deque<engine::TMachineEventItem> out;
  out.swap(events_);
  return out;
}

// ---- Server ----------------------------------------------------------------------

Server::Server(engine::TPellarMachine& machine, std::string programFolder)
    : machine_(machine), program_folder_(std::move(programFolder)), page_token_(platform::RandomHex(16)) {
  values_.SetKey(platform::RandomHex(16));
  socket_.OnGetThread = [this] {
    platform::Log(">>>New Thread Spawned");
    auto thread = std::make_unique<Tps5xServerThread>(values_);
    thread->OnLoadRes = [this](Tps5xServerThread& sender, const std::string& path) {
      ps5xThreadLoadResEvent(sender, path);
    };
    thread->OnRunScript = [this](Tps5xServerThread& sender) { ps5xThreadRunScriptEvent(sender); };
    thread->OnLoadCached = [this](Tps5xServerThread& sender, const std::string& path) {
      return ps5xThreadLoadCachedRes(sender, path);
    };
    return thread;
  };
  socket_.OnThreadStart = [](uint64_t id) { platform::Log(">>>Thread " + std::to_string(id) + " Start"); };
  socket_.OnThreadEnd = [](uint64_t id) { platform::Log(">>>Thread " + std::to_string(id) + " End"); };
  socket_.OnClientError = [](int code) { platform::Log(">>>Error: " + std::to_string(code)); };
}

Server::~Server() {
  Close();
  FreeSessions();
  // Connection threads may still be on their way through a synchronised
  // call: serve them until they have ended (the socket's destructor needs
  // them gone). Once the main loop has stopped, their calls fail at once.
  auto& queue = platform::MessageQueue::Current();
  while (socket_.ConnectionThreads() > 0) queue.WaitAndProcess(platform::Clock::now() + std::chrono::milliseconds(10));
  // A call the connection threads posted that has not run yet must not reach
  // this object any more.
  pending_notes_->server = nullptr;
}

bool Server::OpenOnPort(uint16_t port, std::string* error) {
  if (!socket_.Open(port, error)) return false;
  values_.SetServer("localhost", std::to_string(socket_.Port()));
  // Machines fetch what pages and sites name; none of them may come back in
  // here with the user's standing (machine_http.h).
  engine::MachineHttp::SetOwnServerPort(socket_.Port());
  return true;
}

bool Server::Open(std::string* error) {
  std::mt19937 random(
      uint32_t(std::random_device{}() ^ uint32_t(std::chrono::system_clock::now().time_since_epoch().count())));
  std::uniform_int_distribution<int> offset(0, kPortSpread - 1);
  for (int attempt = 0; attempt <= kPortTries; ++attempt)
    if (OpenOnPort(uint16_t(kBasePort + offset(random)), error)) return true;
  return OpenOnPort(0, error);
}

void Server::Close() { socket_.Close(); }

std::string Server::LaunchURL() const {
  const std::string host = values_.ServerHost();
  if (host.empty()) return {};
  std::string url = "http://" + host + ":" + values_.ServerPort() + "/";
  url += kLaunchPath;
  url += '?';
  url += kKeyParameter;
  url += '=';
  url += values_.Key();
  return url;
}

bool Server::ScriptNotRun(std::string_view path) const {
  // Compared as the repository finds a resource: either separator, any
  // case, "." steps and doubled separators ignored.
  auto canonical = [](std::string_view p) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= p.size(); ++i) {
      if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
      const std::string_view step = p.substr(start, i - start);
      start = i + 1;
      if (step.empty() || step == ".") continue;
      if (!out.empty()) out += '\\';
      out += platform::LowerCase(step);
    }
    return out;
  };
  const std::string wanted = canonical(path);
  for (const auto& script : ScriptsNotRun)
    if (canonical(script) == wanted) return true;
  return false;
}

void Server::NoteResourceRequest(const std::string& path, const std::string& upper, const std::string& queryString) {
  platform::Log(ResourceLogLine(path, queryString));
  if (upper.find("WELCOME.JPG") != std::string::npos && Hooks.closeLauncherWindows) Hooks.closeLauncherWindows();
}

bool Server::ps5xThreadLoadCachedRes(Tps5xServerThread& sender, const std::string& path) {
  std::string upper = UpperCase(path);
  // Pages and scripts are expanded and may run: the main thread's part.
  if (upper.find(".HTM") != std::string::npos || upper.find(".WS") != std::string::npos) return false;
  std::optional<std::string> bytes = machine_.Repository().CachedStream(program_folder_ + path);
  if (!bytes) return false;  // loaded from its archive on the main thread, and cached there
  sender.Content = std::move(*bytes);
  bool first = false;
  {
    std::lock_guard lock(pending_notes_->mutex);
    first = pending_notes_->notes.empty();
    pending_notes_->notes.push_back({path, std::move(upper), sender.QueryString});
  }
  // Invariant: while notes wait, one posted call that has not taken them yet
  // is on its way (it takes them all under the lock; the next note after
  // that posts again).
  if (first) platform::MainQueue().Post([pending = pending_notes_] { NotePending(*pending); });
  return true;
}

void Server::NotePending(PendingNotes& pending) {
  std::vector<ResourceNote> notes;
  {
    std::lock_guard lock(pending.mutex);
    notes.swap(pending.notes);
  }
  for (const ResourceNote& n : notes) {
    if (pending.server)
      pending.server->NoteResourceRequest(n.path, n.upper, n.queryString);
    else
      platform::Log(ResourceLogLine(n.path, n.queryString));
  }
}

void Server::ps5xThreadLoadResEvent(Tps5xServerThread& sender, const std::string& path) {
  const std::string upper = UpperCase(path);
  NoteResourceRequest(path, upper, sender.QueryString);
  if (upper.ends_with(".WS") && ScriptNotRun(path)) {
    platform::Log(">>>Not run on a request: " + path);
    sender.Content.clear();
    sender.IsScript = false;
    return;
  }
  sender.Content = machine_.Repository().LoadStream(program_folder_ + path);
  const bool page = upper.find(".HTM") != std::string::npos;
  if (page || upper.ends_with(".WS")) {
    // Runs on the main thread for every page request: no line list, no
    // upper-case copy of the page.
    platform::NormaliseLinesInPlace(sender.Content);
    sender.Content = machine_.Repository().ExpandVariables(-1, -1, sender.Content);
    platform::NormaliseLinesInPlace(sender.Content);
    sender.IsScript = page ? platform::FindText(sender.Content, "<PELLARSCRIPT>") != std::string::npos : true;
  }
}

void Server::ps5xThreadRunScriptEvent(Tps5xServerThread& sender) {
  if (!Active()) {
    // The program is closing: its sessions have been freed and no tick will
    // finish a new one. The page is answered empty instead of waiting.
    sender.SetFinished(true);
    sender.OutputLines->Wake();
    return;
  }
  auto item = machine_.NewItem();
  item->Priority = true;
  item->Script = platform::SplitLines(sender.Content);

  auto session = std::make_unique<Tps5xThreadWatch>();
  session->OutputLines = sender.OutputLines;
  session->MachineId = item->Id;
  sessions_.push_back(std::move(session));

  if (Hooks.applyProxySettings) Hooks.applyProxySettings(*item);
  engine::TMachineRepository& repository = machine_.Repository();
  repository.SetVariable(item->Id, -1, "ps5xaid", RefId);
  repository.SetVariable(item->Id, -1, "ps5xpath", program_folder_);
  repository.SetVariable(item->Id, -1, "ps5xbrowser", values_.LastUserAgent());
  repository.SetVariable(item->Id, -1, "Query", sender.QueryString);
  SetQueryVariables(repository, item->Id, sender.QueryString);
  SetCookieVariables(repository, item->Id, sender.CookieString);
  // How the request came ("GET" or "POST"): a page changes something only
  // on a POST that carries ps5xtoken, so no link or picture of another page
  // can change anything, and the token never travels in an address.
  repository.SetVariable(item->Id, -1, "ps5xmethod", sender.Method);
  repository.SetVariable(item->Id, -1, "ps5xtoken", page_token_);
  machine_.Enqueue(std::move(item));
}

void Server::SetQueryVariables(engine::TMachineRepository& repository, int32_t machineId,
                               const std::string& queryString) {
  std::string t = queryString, sub, name, value;
  while (t.find('&') != std::string::npos) {
    TakePair(t, name, value);
    name = UrlDecode(name);
    value = UrlDecode(value);
    if (name.empty()) continue;
    if (platform::SameText(name, "sub")) {
      // A later "sub" replaces an earlier one; its old value is joined as
      // for any name, though no variable sub is ever set.
      const std::string old = repository.GetVariable(machineId, -1, "Query." + name);
      sub = (old.empty() ? value : old + kValueJoin + value) + "&";
      continue;
    }
    AddVariableValue(repository, machineId, "Query.", name, std::move(value));
  }
  // The "sub" query: its own pairs, already decoded once, empty names too.
  t = sub;
  while (t.find('&') != std::string::npos) {
    TakePair(t, name, value);
    AddVariableValue(repository, machineId, "Query.", name, std::move(value));
  }
}

void Server::SetCookieVariables(engine::TMachineRepository& repository, int32_t machineId,
                                const std::string& cookieString) {
  std::string t = cookieString, name, value;
  while (t.find('&') != std::string::npos) {
    TakePair(t, name, value);
    name = UrlDecode(name);
    if (!name.empty()) AddVariableValue(repository, machineId, "Cookie.", name, UrlDecode(value));
  }
}

bool Server::RouteEvents(std::deque<engine::TMachineEventItem> events) {
  bool shutdown = false;
  for (auto& e : events) {
    Tps5xThreadWatch* session = nullptr;
    for (auto& s : sessions_) {
      if (s->MachineId == e.MachineId || s->MachineId == e.ParentId) {
        session = s.get();
        break;
      }
    }
    if (!session) continue;  // no page of ours: dropped unlogged
    const std::string_view type = e.EventType;
    if (type != events::kOutput) platform::Log(events::LogLine(e.ParentId, e.MachineId, e.EventType, e.EventMessage));
    if (type == events::kOutput) {
      if (!session->OutputLines->ClientGone) session->OutputLines->Append(std::move(e.EventMessage));
    } else if (type == events::kStart) {
      ++session->RunCount;
    } else if (type == events::kShutdown) {
      shutdown = true;
    } else if (type == events::kHalt) {
      if (platform::SameText(e.EventMessage, events::kHaltAll)) machine_.AbortAll();
    } else if (events::IsEndEvent(type)) {
      --session->RunCount;
      session->OutputLines->SetFinished(session->RunCount == 0);
    }
  }
  for (size_t i = 0; i < sessions_.size();) {
    PageOutput& out = *sessions_[i]->OutputLines;
    if (out.ClientGone && !sessions_[i]->AbortAsked) {
      sessions_[i]->AbortAsked = true;
      platform::Log(">>>Page of machine " + IntToStr(sessions_[i]->MachineId) + " left by its browser: aborted");
      machine_.AbortFamily(sessions_[i]->MachineId);
    }
    if (!out.Empty() && !out.ClientGone) out.Wake();
    if (out.Finished()) {
      out.Wake();
      sessions_.erase(sessions_.begin() + ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  return shutdown;
}

void Server::FreeSessions() {
  for (auto& s : sessions_) {
    s->OutputLines->SetFinished(true);
    s->OutputLines->Wake();
  }
  sessions_.clear();
}

}  // namespace ps5x::server

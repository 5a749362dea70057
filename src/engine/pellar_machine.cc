#include "engine/pellar_machine.h"

#include <algorithm>
#include <utility>

#include "engine/events.h"
#include "platform/log.h"
#include "platform/text.h"

namespace ps5x::engine {

TPellarMachine::TPellarMachine(std::string programFolder)
    : repository_(std::move(programFolder)), tick_([this] { Schedule(); }, kScheduleTickMs) {
  tick_.SetEnabled(true);
}

TPellarMachine::~TPellarMachine() {
  tick_.SetEnabled(false);
  ClearQueues();
}

std::unique_ptr<TMachineItem> TPellarMachine::NewItem() {
  auto item = std::make_unique<TMachineItem>();
  item->Id = ++last_id_;
  item->ParentId = -1;
  item->Repository = &repository_;
  item->AllowThreads = AllowThreads;
  return item;
}

void TPellarMachine::Enqueue(std::unique_ptr<TMachineItem> item) {
  std::lock_guard lock(queue_mutex_);
  if (item->Priority)
    queue_.push_front(std::move(item));
  else
    queue_.push_back(std::move(item));
}

void TPellarMachine::AbortAll() {
  const bool ticking = tick_.Enabled();
  tick_.SetEnabled(false);
  {
    std::lock_guard lock(running_mutex_);
    for (TMachineThread* t : running_) t->Item().Aborted = true;
  }
  tick_.SetEnabled(ticking);
}

void TPellarMachine::AbortFamily(int32_t id) {
  std::vector<int32_t> dropped;
  {
    std::lock_guard queueLock(queue_mutex_);
    std::lock_guard runningLock(running_mutex_);
    // Children are made by running machines only, so one pass over the
    // running list per generation finds every descendant.
    std::vector<int32_t> family{id};
    for (size_t known = 0; known != family.size();) {
      known = family.size();
      for (TMachineThread* t : running_) {
        TMachineItem& item = t->Item();
        if (std::find(family.begin(), family.end(), item.ParentId) != family.end() &&
            std::find(family.begin(), family.end(), item.Id) == family.end())
          family.push_back(item.Id);
      }
    }
    auto inFamily = [&](int32_t machine) { return std::find(family.begin(), family.end(), machine) != family.end(); };
    for (TMachineThread* t : running_)
      if (inFamily(t->Item().Id)) t->Item().Aborted = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      TMachineItem& item = **it;
      if (item.Id == id) item.Aborted = true;
      if (item.Id == id || !inFamily(item.ParentId)) {
        ++it;
        continue;
      }
      for (TMachineThread* t : running_) {
        if (t->Item().Id != item.ParentId) continue;
        t->Item().ChildEnded();
        t->Item().WakeUp();
      }
      dropped.push_back(item.Id);
      it = queue_.erase(it);
    }
  }
  for (int32_t machine : dropped) repository_.ClearMachineVariables(machine);
}

// Starts the head of the queue when it is a page machine (Priority) or fewer
// than MaxThreads ordinary machines run; otherwise the head moves to the
// tail, so the waiting items rotate.
//
// Background machines (a watched search and its children) stand aside: one
// starts only while no other machine waits in the queue and fewer than
// MaxBackgroundThreads of them run, and running ones are not counted against
// MaxThreads. So a page, and every child it starts, finds the same slots free
// as if no background search ran. A background item at the head that may not
// start goes to the tail and the next item is looked at in the same tick, so
// it never costs another machine a tick either.
//
// Guard against a stuck queue: children have no Priority, so when every slot
// is held by a machine that waits (SYNC, or its own end) for children still in
// the queue, nothing could ever start again. In that case the first queued
// child of a running machine starts beyond the limit. This only happens when
// every running machine waits, so the limit still holds for machines that work.
std::unique_ptr<TMachineItem> TPellarMachine::TakeStartable() {
  auto take = [&](std::deque<std::unique_ptr<TMachineItem>>::iterator at) {
    std::unique_ptr<TMachineItem> item = std::move(*at);
    queue_.erase(at);
    return item;
  };
  auto background = [](TMachineThread* t) { return t->Item().Background; };
  const auto backgroundRunning = std::count_if(running_.begin(), running_.end(), background);
  const auto ordinaryRunning = int32_t(running_.size()) - int32_t(backgroundRunning);
  const bool othersWait =
      std::any_of(queue_.begin(), queue_.end(), [](const std::unique_ptr<TMachineItem>& q) { return !q->Background; });
  for (size_t looked = 0; looked < queue_.size() && queue_.front()->Background; ++looked) {
    if (!othersWait && backgroundRunning < MaxBackgroundThreads) return take(queue_.begin());
    queue_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (queue_.empty() || queue_.front()->Background) return nullptr;
  if (queue_.front()->Priority || ordinaryRunning < MaxThreads) return take(queue_.begin());
  const bool allWaiting = std::all_of(running_.begin(), running_.end(), [&](TMachineThread* t) {
    return background(t) || t->Item().WaitingForChildren();
  });
  auto childOfRunning = [&](const std::unique_ptr<TMachineItem>& q) {
    return !q->Background && std::any_of(running_.begin(), running_.end(), [&](TMachineThread* t) {
      return !background(t) && t->Item().Id == q->ParentId;
    });
  };
  auto child = allWaiting ? std::find_if(queue_.begin(), queue_.end(), childOfRunning) : queue_.end();
  if (child != queue_.end()) return take(child);
  queue_.push_back(std::move(queue_.front()));
  queue_.pop_front();
  return nullptr;
}

void TPellarMachine::Schedule() {
  const bool ticking = tick_.Enabled();
  tick_.SetEnabled(false);
  {
    std::lock_guard queueLock(queue_mutex_);
    std::lock_guard runningLock(running_mutex_);
    PendingCount = int32_t(queue_.size());
    RunningCount = int32_t(running_.size());
    if (std::unique_ptr<TMachineItem> start = TakeStartable()) StartThread(std::move(start));
  }
  // Machines whose thread could not start end here, outside the locks that
  // HandleThreadEvent takes itself.
  for (TMachineThread* thread : std::exchange(pending_ends_, {})) {
    HandleThreadEvent(*thread, std::string(events::kAborted), "");
    repository_.ClearMachineVariables(thread->Item().Id);
    delete thread;
  }
  tick_.SetEnabled(ticking);
}

// Caller holds running_mutex_. A thread the system will not start (no room
// for its stack) ends its machine at once with "Aborted", as if it had run,
// so that whoever waits for the machine is released.
void TPellarMachine::StartThread(std::unique_ptr<TMachineItem> item) {
  auto* thread = new TMachineThread(std::move(item));
  thread->OnMachineEvent = [this](TMachineThread& sender, const std::string& type, const std::string& message) {
    HandleThreadEvent(sender, type, message);
  };
  thread->TraceOn = TraceOn;
  running_.push_back(thread);
  try {
    thread->Resume();
  } catch (const std::exception& e) {
    platform::Log(std::string("Machine thread not started: ") + e.what());
    platform::Beep("scheduler");
    std::erase(running_, thread);
    thread->Item().Aborted = true;
    pending_ends_.push_back(thread);
  }
}

TMachineItem* TPellarMachine::FindRunningThread(int32_t machineId) {
  std::lock_guard lock(running_mutex_);
  for (TMachineThread* t : running_)
    if (t->Item().Id == machineId) return &t->Item();
  return nullptr;
}

void TPellarMachine::ResumeMachine(int32_t machineId) {
  std::lock_guard lock(running_mutex_);
  for (TMachineThread* t : running_)
    if (t->Item().Id == machineId) t->Item().WakeUp();
}

// "file" or "file(name=value)": the file becomes the child's script, the
// child's ParentId the sender's Id, and name is set to value with the child's
// numbers (so in the parent's scope when the parent already has that name).
void TPellarMachine::StartChildMachine(TMachineThread& sender, const std::string& message) {
  std::string file = message, argument;
  if (size_t open = message.find('('); open != std::string::npos) {
    file = message.substr(0, open);
    argument = message.substr(open + 1);
    if (!argument.empty()) argument.pop_back();  // the message's last character
  }
  auto child = NewItem();
  child->Script = platform::SplitLines(sender.Item().Repository->LoadText(file));
  child->ParentId = sender.Item().Id;
  child->Background = sender.Item().Background;
  // The child of a machine that is being aborted ends as soon as it starts.
  if (sender.Item().Aborted) child->Aborted = true;
  sender.Item().AddChild();
  if (!argument.empty()) {
    const size_t eq = argument.find('=');
    const std::string name = argument.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : argument.substr(eq + 1);
    repository_.SetVariable(child->Id, child->ParentId, name, value);
  }
  Enqueue(std::move(child));
}

void TPellarMachine::HandleThreadEvent(TMachineThread& sender, const std::string& eventType,
                                       const std::string& eventMessage) {
  try {
    LastStatement = sender.CurrentStatement();
    TMachineItem& item = sender.Item();
    if (eventType == events::kThread) {
      StartChildMachine(sender, eventMessage);
    } else if (events::IsEndEvent(eventType)) {
      if (item.ParentId >= 0) {
        if (TMachineItem* parent = FindRunningThread(item.ParentId)) parent->ChildEnded();
        ResumeMachine(item.ParentId);
      }
      std::lock_guard lock(running_mutex_);
      std::erase(running_, &sender);
    }
    if (OnEvent) {
      OnEvent(sender, eventType, eventMessage);
    } else {
      std::lock_guard lock(events_mutex_);
      events_.push_back({item.Id, item.ParentId, eventType, eventMessage});
    }
  } catch (...) {
    platform::Beep("scheduler event handler", 3);  // the event is dropped
  }
}

void TPellarMachine::ClearQueues() {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  std::lock_guard lock(events_mutex_);
  events_.clear();
}

std::deque<TMachineEventItem> TPellarMachine::TakeEvents() {
  std::lock_guard lock(events_mutex_);
  std::deque<TMachineEventItem> out;
  out.swap(events_);
  return out;
}

bool TPellarMachine::Idle() {
  std::lock_guard queueLock(queue_mutex_);
  std::lock_guard runningLock(running_mutex_);
  return queue_.empty() && running_.empty();
}

}  // namespace ps5x::engine

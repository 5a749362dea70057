// TPellarMachine: the scheduler. It numbers machines, queues them, starts each
// on its own TMachineThread while keeping the number of ordinary threads
// bounded, starts the child machines that running machines ask for, and hands
// every event a machine reports to its owner (OnEvent, or the Events queue
// that the owner drains). It owns the TMachineRepository all machines share.
//
// Threading. Everything here runs on the main thread: the 100 ms tick is a
// main-thread timer, and machines report events through a synchronised call
// that blocks them until HandleThreadEvent has returned. The queue, the
// running list and the event queue still carry locks because the owner may
// drain events from elsewhere and machine threads read their own items.
// Lock order: queue before running list.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/limits.h"
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "platform/message_loop.h"

namespace ps5x::engine {

// One reported event waiting in the queue.
struct TMachineEventItem {
  int32_t MachineId = 0;
  int32_t ParentId = -1;
  std::string EventType;
  std::string EventMessage;
};

class TPellarMachine {
 public:
  // Must be created on the main thread (its tick timer lives there).
  explicit TPellarMachine(std::string programFolder);
  // Stops the tick and frees what is queued. Running machines are not waited
  // for: the owner aborts them first and lets them end (see Idle()).
  ~TPellarMachine();
  TPellarMachine(const TPellarMachine&) = delete;
  TPellarMachine& operator=(const TPellarMachine&) = delete;

  // A new machine with the next Id, ParentId -1, an empty script, AllowThreads
  // from the scheduler. The caller fills it (and may set its variables with
  // SetVariable(item->Id, -1, ...)) before Enqueue.
  std::unique_ptr<TMachineItem> NewItem();
  // A Priority item goes to the head of the queue, any other to its tail.
  void Enqueue(std::unique_ptr<TMachineItem> item);
  // Sets Aborted on the item of every running machine; queued ones are untouched.
  void AbortAll();
  // Asks machine `id` and every machine descending from it to abort (a page
  // whose browser has gone): running ones get Aborted and end at their next
  // look at it; queued descendants never ran and are taken out of the queue
  // (their parents' child counts lowered, their variables freed); `id`
  // itself, when still queued, is marked Aborted and ends as soon as it
  // starts, so that whoever waits for its end is released. Other machines
  // are untouched.
  void AbortFamily(int32_t id);
  // The tick: starts at most one machine (see the .cc).
  void Schedule();
  // Receives every event of every machine it started (on the main thread).
  void HandleThreadEvent(TMachineThread& sender, const std::string& eventType, const std::string& eventMessage);
  // Frees every queued item and every queued event.
  void ClearQueues();

  // Takes the queued events out, oldest first (when OnEvent is unassigned).
  std::deque<TMachineEventItem> TakeEvents();
  // True when nothing is queued and no machine runs.
  bool Idle();

  TMachineRepository& Repository() { return repository_; }
  // The tick (every kScheduleTickMs) runs Schedule() while enabled (from
  // creation). Tests and
  // benchmarks switch it off and call Schedule() themselves.
  void SetTickEnabled(bool on) { tick_.SetEnabled(on); }

  TMachineEvent OnEvent;                                 // when assigned, events go here instead of the queue
  int32_t MaxThreads = kDefaultMaxThreads;               // ordinary machines running at once
  int32_t MaxBackgroundThreads = kMaxBackgroundThreads;  // background machines running at once
  bool TraceOn = false;                                  // handed to each new thread
  bool AllowThreads = true;
  int32_t PendingCount = 0;   // queued items seen at the last tick
  int32_t RunningCount = 0;   // running threads seen at the last tick
  std::string LastStatement;  // statement of the most recent reporting machine

 private:
  TMachineItem* FindRunningThread(int32_t machineId);
  void ResumeMachine(int32_t machineId);
  void StartThread(std::unique_ptr<TMachineItem> item);
  void StartChildMachine(TMachineThread& sender, const std::string& message);
  // Caller holds both locks: the queued item this tick starts, if any.
  std::unique_ptr<TMachineItem> TakeStartable();

  TMachineRepository repository_;
  int32_t last_id_ = 0;  // main thread only

  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<TMachineItem>> queue_;  // guarded by queue_mutex_
  std::mutex running_mutex_;
  std::vector<TMachineThread*> running_;       // guarded by running_mutex_
  std::vector<TMachineThread*> pending_ends_;  // not started, to be ended; main thread only
  std::mutex events_mutex_;
  std::deque<TMachineEventItem> events_;  // guarded by events_mutex_

  platform::Timer tick_;
};

}  // namespace ps5x::engine

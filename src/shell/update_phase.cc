#include "shell/update_phase.h"

#include "engine/events.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/program_files.h"
#include "shell/update_signatures.h"

namespace ps5x::shell {

namespace ev = engine::events;
using platform::IntToStr;

int UpdatePercent(std::string_view message) {
  std::string_view n = message;
  if (const size_t open = message.find('('); open != std::string_view::npos) n = message.substr(open + 1);
  const size_t pc = n.find('%');
  n = pc == std::string_view::npos ? std::string_view() : n.substr(0, pc);
  return platform::ToInteger(n, 0);
}

UpdatePhase::UpdatePhase(engine::TPellarMachine& machine, platform::Timer& eventTimer,
                         std::unique_ptr<dialogs::ProgressDisplay> display, std::string programFolder,
                         std::function<void(std::string_view)> log, std::function<void()> onClose)
    : machine_(machine),
      event_timer_(eventTimer),
      program_folder_(std::move(programFolder)),
      log_(std::move(log)),
      on_close_(std::move(onClose)),
      display_(std::move(display)) {}

void UpdatePhase::Start(const std::function<void(engine::TMachineItem&)>& applyProxySettings,
                        const std::string& updateSource) {
  event_timer_.SetHandler([this] { UpdateEventTimerTimer(); });
  event_timer_.SetEnabled(true);
  machine_.Repository().SetVariable(-1, -1, kUpdateSourceVariable, updateSource);
  auto item = machine_.NewItem();
  item->Script = platform::SplitLines(machine_.Repository().LoadText(program_folder_ + kUpdateScript));
  if (applyProxySettings) applyProxySettings(*item);
  machine_.Enqueue(std::move(item));
}

void UpdatePhase::SetLabel(std::string_view text) { display_->SetLabel(text); }
void UpdatePhase::SetPercent(std::string_view pc, int bar) { display_->SetPercent(pc, bar); }

void UpdatePhase::UpdateEventTimerTimer() {
  event_timer_.SetEnabled(false);
  struct Reenable {
    platform::Timer& t;
    ~Reenable() { t.SetEnabled(true); }
  } reenable{event_timer_};
  for (const engine::TMachineEventItem& e : machine_.TakeEvents()) Handle(e);
}

void UpdatePhase::Handle(const engine::TMachineEventItem& e) {
  // Output of the update machine is shown nowhere.
  if (e.EventType != ev::kOutput && log_) log_(ev::LogLine(e.ParentId, e.MachineId, e.EventType, e.EventMessage));
  if (e.EventType == ev::kHttpData) {
    const int n = UpdatePercent(e.EventMessage);
    SetPercent(IntToStr(n) + "%", n);
  } else if (e.EventType == ev::kHttpGet) {
    const size_t slash = e.EventMessage.rfind('/');
    UpdateFileName = slash == std::string::npos ? e.EventMessage : e.EventMessage.substr(slash + 1);
    if (UpdateFileName != "remote.txt") {
      const bool present =
          !UpdateFileName.empty() && machine_.Repository().ProgramFileExists(program_folder_ + UpdateFileName);
      SetLabel((present ? "Updating: " : "Downloading: ") + UpdateFileName);
      SetPercent("0%", 0);
    } else {
      const bool installed = machine_.Repository().ProgramFileExists(program_folder_ + kInstalledArchive);
      SetLabel(installed ? "Checking for updates..." : "Contacting server...");
      SetPercent("", 0);
    }
    display_->Show();
  }
  if (e.EventType == ev::kAborted) UpdateFailed = true;
  if (ev::IsEndEvent(e.EventType) && !closed_) {
    SetLabel(UpdateFailed ? "Updated failed." : "Software up-to-date.");
    SetPercent("", 0);
    platform::MessageQueue::Current().ProcessMessages();
    platform::Delay(EndPauseMs);
    display_->Close();
    FormClose();
  }
}

void UpdatePhase::FormClose() {
  closed_ = true;
  // A download that failed after its signature arrived leaves that alone.
  RemoveStraySignatures(program_folder_);
  event_timer_.SetEnabled(false);
  if (on_close_) on_close_();
}

}  // namespace ps5x::shell

#include "shell/seams.h"

#include "platform/log.h"

namespace ps5x::shell {

// ---- FrontEnd defaults: no terminal, no desktop ------------------------------------

void FrontEnd::ShowMessage(const std::string& text) { platform::Log(text); }
bool FrontEnd::AskYesNo(const std::string& text) {
  platform::Log(text);
  return false;
}
void FrontEnd::checkSettings(ProgramControl&) {}
bool FrontEnd::ShowConfiguration(ProgramControl&) { return false; }
std::unique_ptr<dialogs::ProgressDisplay> FrontEnd::UpdateDisplay() { return nullptr; }
void FrontEnd::AddTrayIcon() {}
void FrontEnd::RemoveTrayIcon() {}
void FrontEnd::ShowShutdownNotice(const std::string& text) { platform::Log(text); }
bool FrontEnd::VerifyUpdateFile(SwapStage, const std::string& file) {
  // No signature check in this front end: nothing unchecked is installed.
  platform::LogAndEcho("Update refused: " + file + ": no signature check in this build");
  return false;
}
void FrontEnd::RepositoryCreated(engine::TMachineRepository&) {}

}  // namespace ps5x::shell

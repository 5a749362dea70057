#include "shell/program_desktop.h"

#include "platform/process.h"

namespace ps5x::shell {

ProgramDesktop::ProgramDesktop(std::string vendor, std::string settingsPath)
    : vendor_(std::move(vendor)), store_(std::move(settingsPath)), preferences_(store_) {}

std::string ProgramDesktop::ReadRefId() {
  return store_.ReadString(config::kProgramKey, "REF").value_or(std::string());
}

config::VendorAddresses ProgramDesktop::Vendor() const {
  return vendor_.empty() ? config::VendorAddresses::FromSettings(store_) : config::VendorAddresses::FromVendor(vendor_);
}

std::string ProgramDesktop::UpdateURL() { return Vendor().updateURL; }

bool ProgramDesktop::StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::SpawnOptions options;
  options.detached = true;
  return platform::Process::Start(argv, options).Started();
}

}  // namespace ps5x::shell

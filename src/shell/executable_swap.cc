#include "shell/executable_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/log.h"
#include "platform/paths.h"

namespace ps5x::shell {

namespace {

void Remove(const std::string& path) { std::remove(path.c_str()); }

bool WriteEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

ExecutableSwap::ExecutableSwap(std::string folder, std::string name, std::vector<std::string> arguments)
    : folder_(std::move(folder)), name_(std::move(name)), arguments_(std::move(arguments)) {}

bool ExecutableSwap::Verify(SwapStage stage, const std::string& file) const {
  if (VerifyUpdateFile) return VerifyUpdateFile(stage, file);
  platform::LogAndEcho("Update refused: " + file + ": no signature check is wired");
  return false;
}

bool ExecutableSwap::Start(const std::string& program) const {
  return StartProgram && StartProgram(program, arguments_);
}

bool ExecutableSwap::CopyByRename(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  std::string tmp = to + ".tmpXXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
  ::close(in);
  ok = ::close(out) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) Remove(tmp);
  return ok;
}

bool ExecutableSwap::MayReplaceExecutable() const {
  if (Installed) return false;
  // Replacing is a rename in the folder; an existing file must be writable
  // as well, or the user was not meant to change it.
  if (::access(folder_.c_str(), W_OK) != 0) return false;
  return !platform::FileExists(ExecutableFile()) || ::access(ExecutableFile().c_str(), W_OK) == 0;
}

bool ExecutableSwap::StepA() {
  if (!platform::FileExists(NewFile())) return false;
  if (!MayReplaceExecutable()) {
    Remove(NewFile());
    Remove(NewFile() + ".sig");
    platform::Log("Update: " + NewFile() + " removed: the program itself is updated by the package manager");
    return false;
  }
  if (!Verify(SwapStage::kRenameNew, NewFile())) return false;
  if (platform::FileExists(UpdatedFile())) Remove(UpdatedFile());
  std::rename(NewFile().c_str(), UpdatedFile().c_str());
  if (!Verify(SwapStage::kStartUpdated, UpdatedFile())) return false;
  // A download arrives without the execute bit; the verified file gets it.
  ::chmod(UpdatedFile().c_str(), kExecutableMode);
  // Only a process that started its successor may end; otherwise this one
  // runs on and the files wait for the next start.
  return Start(UpdatedFile());
}

bool ExecutableSwap::StepB() {
  if (Wait) Wait(kStepBWaitMs);
  if (!Verify(SwapStage::kInstallUpdated, UpdatedFile())) return false;
  // The copy keeps these bits: "ps5x" must stay a program the user can run.
  ::chmod(UpdatedFile().c_str(), kExecutableMode);
  // The rename replaces "ps5x" in one step, also while it is running.
  if (!CopyByRename(UpdatedFile(), ExecutableFile())) return false;
  WriteEmptyFile(UpdatedMarker());
  if (!Verify(SwapStage::kStartInstalled, ExecutableFile())) return false;
  return Start(ExecutableFile());
}

void ExecutableSwap::StepC() {
  Remove(UpdatedFile());
  Remove(UpdatedFile() + ".sig");  // the signature that came with it
  Remove(UpdatedMarker());
  completed_swap_ = true;
}

bool ExecutableSwap::RunAtStart() {
  if (platform::FileExists(NewFile()) && StepA()) return true;
  if (platform::FileExists(UpdatedFile())) {
    if (!platform::FileExists(UpdatedMarker())) return StepB();
    StepC();
  }
  return false;
}

}  // namespace ps5x::shell

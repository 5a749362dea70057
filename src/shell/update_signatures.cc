#include "shell/update_signatures.h"

#include <dirent.h>

#include <cstdio>

#include "platform/log.h"
#include "platform/paths.h"
#include "shell/program_files.h"
#include "signing/signature.h"

namespace ps5x::shell {

namespace {

const std::string kSig(signing::kSignatureSuffix);

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithoutNewSuffix(const std::string& path) {
  return path.ends_with(kNewSuffix) ? path.substr(0, path.size() - kNewSuffix.size()) : path;
}

// The entry "build" of an archive without surrounding blanks and line
// breaks; "" when it cannot be read.
std::string BuildEntry(const std::string& archivePath, int32_t archiveKey) {
  std::string text;
  try {
    if (!platform::FileExists(archivePath)) return text;
    text = archive::TCompress(archiveKey).ExpandEntry(archivePath, "build");
  } catch (const std::exception&) {
    return {};
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

std::string ArchiveVersion(const std::string& archivePath, int32_t archiveKey) {
  std::string build = BuildEntry(archivePath, archiveKey);
  return signing::IsValidVersion(build) ? build : "0";
}

std::function<bool(const std::string&)> ArchiveSignatureCheck(std::string keyHex, int32_t archiveKey) {
  return [key = std::move(keyHex), archiveKey](const std::string& waitingFile) {
    const std::string installed = platform::NativePath(WithoutNewSuffix(waitingFile));
    const signing::Expected expected{BaseName(WithoutNewSuffix(waitingFile)), ArchiveVersion(installed, archiveKey)};
    signing::Manifest accepted;
    if (!signing::AcceptSignedFile(waitingFile, key, expected, "archive", &accepted)) return false;
    const std::string build = BuildEntry(waitingFile, archiveKey);
    if (!signing::IsValidVersion(build) || signing::CompareVersions(build, accepted.version) != 0) {
      signing::RejectWaitingFile(waitingFile, "archive", "its build entry is not the version signed");
      return false;
    }
    return true;
  };
}

namespace {

std::string_view StageName(SwapStage stage) {
  switch (stage) {
    case SwapStage::kRenameNew: return "swap step A, rename";
    case SwapStage::kStartUpdated: return "swap step A, start";
    case SwapStage::kInstallUpdated: return "swap step B, install";
    case SwapStage::kStartInstalled: return "swap step B, start";
  }
  return "swap";
}

// "<folder>/<name>Updated" for any file of the swap.
std::string UpdatedFileFor(SwapStage stage, const std::string& file) {
  switch (stage) {
    case SwapStage::kRenameNew: return UpdatedForNew(file);           // "X.new" -> "XUpdated"
    case SwapStage::kStartInstalled: return UpdatedExecutable(file);  // "X" -> "XUpdated"
    default: return file;
  }
}

}  // namespace

bool VerifySwapFile(SwapStage stage, const std::string& file, const std::string& keyHex,
                    const std::string& installedVersion) {
  const std::string what(StageName(stage));
  const std::string updated = UpdatedFileFor(stage, file);
  // Every stage's file is the executable "ps5x", whichever name it waits under.
  signing::Expected expected{SwapName(BaseName(WithoutNewSuffix(file))), {}};
  // At step A the running program is the installed one: its version is the
  // one to surpass. At step B the new program runs.
  if (stage == SwapStage::kRenameNew || stage == SwapStage::kStartUpdated) expected.installedVersion = installedVersion;
  switch (stage) {
    case SwapStage::kRenameNew: {
      if (!signing::AcceptSignedFile(file, keyHex, expected, what)) return false;
      // The signature goes with the executable to its next name.
      std::remove((updated + kSig).c_str());
      if (std::rename((file + kSig).c_str(), (updated + kSig).c_str()) != 0) return false;
      return true;
    }
    case SwapStage::kStartUpdated:
    case SwapStage::kInstallUpdated: return signing::AcceptSignedFile(file, keyHex, expected, what);
    case SwapStage::kStartInstalled: {
      // The copy must match the signature the update brought; when it does
      // not, the copy is not started and the waiting file goes.
      const signing::CheckResult r = signing::CheckSignedFile(file, keyHex, expected, updated + kSig);
      if (r.result == signing::SignatureCheck::kValid) return true;
      signing::RejectWaitingFile(updated, what, signing::Describe(r.result));
      return false;
    }
  }
  return false;
}

void RemoveStraySignatures(const std::string& programFolder) {
  DIR* dir = ::opendir(programFolder.c_str());
  if (!dir) return;
  const std::string ending = std::string(kNewSuffix) + kSig;
  std::vector<std::string> stray;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() <= ending.size() || !name.ends_with(ending)) continue;
    const std::string waiting = programFolder + name.substr(0, name.size() - kSig.size());
    if (!platform::FileExists(waiting)) stray.push_back(programFolder + name);
  }
  ::closedir(dir);
  for (const std::string& path : stray) {
    std::remove(path.c_str());
    platform::Log("Update signature without its file removed: " + path);
  }
}

}  // namespace ps5x::shell

#include "shell/update_signatures.h"

#include <cstdio>

#include "platform/log.h"
#include "signing/signature.h"
#include "shell/program_files.h"

namespace ps5x::shell {

std::function<bool(const std::string&)> ArchiveSignatureCheck(std::string keyHex) {
  return [key = std::move(keyHex)](const std::string& waitingFile) {
    return signing::AcceptSignedFile(waitingFile, key, "archive");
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
    case SwapStage::kRenameNew: return UpdatedForNew(file);          // "X.new" -> "XUpdated"
    case SwapStage::kStartInstalled: return UpdatedExecutable(file);  // "X" -> "XUpdated"
    default: return file;
  }
}

}  // namespace

bool VerifySwapFile(SwapStage stage, const std::string& file, const std::string& keyHex) {
  const std::string sig(signing::kSignatureSuffix);
  const std::string what(StageName(stage));
  const std::string updated = UpdatedFileFor(stage, file);
  switch (stage) {
    case SwapStage::kRenameNew: {
      if (!signing::AcceptSignedFile(file, keyHex, what)) return false;
      // The signature goes with the executable to its next name.
      std::remove((updated + sig).c_str());
      if (std::rename((file + sig).c_str(), (updated + sig).c_str()) != 0) return false;
      return true;
    }
    case SwapStage::kStartUpdated:
    case SwapStage::kInstallUpdated:
      return signing::AcceptSignedFile(file, keyHex, what);
    case SwapStage::kStartInstalled: {
      // The copy must match the signature the update brought; when it does
      // not, the copy is not started and the waiting file goes.
      const signing::SignatureCheck result = signing::CheckFileSignature(file, keyHex, updated + sig);
      if (result == signing::SignatureCheck::kValid) return true;
      platform::LogAndEcho("Update rejected (" + what + "): " + file + ": " +
                           std::string(signing::Describe(result)));
      std::remove(updated.c_str());
      std::remove((updated + sig).c_str());
      return false;
    }
  }
  return false;
}

}  // namespace ps5x::shell

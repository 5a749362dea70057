// The signature checks of what a self-update leaves for installation: a
// downloaded archive ("<folder>.pak.new") before the repository puts it in
// place, and the new executable before each step of the executable swap
// moves, copies or starts it. See signing/signature.h for the files.
//
// Threading: main thread (the repository may run its check on the thread
// that loads a resource; ArchiveSignatureCheck keeps no state).
#pragma once

#include <functional>
#include <string>

#include "shell/executable_swap.h"

namespace ps5x::shell {

// The check the repository runs before a downloaded "<folder>.pak.new"
// replaces its archive (TMachineRepository::SetReplacementCheck).
std::function<bool(const std::string&)> ArchiveSignatureCheck(std::string keyHex);

// The signature check of one stage of the executable swap. The signature
// travels with the executable: "ps5x.new.sig" becomes "ps5xUpdated.sig" with
// step A's rename, and every later stage checks against that file. A file
// that fails is not installed or started; the waiting file and its
// signature are deleted and the rejection logged (also on standard error).
bool VerifySwapFile(SwapStage stage, const std::string& file, const std::string& keyHex);

}  // namespace ps5x::shell

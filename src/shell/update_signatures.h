// The checks of what a self-update leaves for installation: a downloaded
// archive ("<folder>.pak.new") before the repository puts it in place, and
// the new executable before each step of the executable swap moves, copies or
// starts it. Each file's signed manifest (see signing/signature.h) must name
// the file it replaces and match its bytes, and its version must be newer
// than the installed one:
//
//   - an archive "<folder>.pak": the installed version is the whole text of
//     the installed archive's entry "build" (the number the update script
//     compares too); no archive, no such entry or one that is not a version
//     counts as "0". The waiting archive's own "build" entry must be the
//     version its manifest names, so that what is installed reads back as
//     the version that was signed.
//   - the executable "ps5x": the installed version is the version the
//     running program was built with (kProgramVersion), checked at swap step
//     A, where the running program is the installed one. Step B runs the new
//     program itself: there the name and the bytes are checked again (the
//     manifest travels with the file), the version was checked at step A.
//
// Threading: main thread (the repository may run its check on the thread
// that loads a resource; ArchiveSignatureCheck keeps no state).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/compress.h"
#include "shell/executable_swap.h"

namespace ps5x::shell {

// The check the repository runs before a downloaded "<folder>.pak.new"
// replaces its archive (TMachineRepository::SetReplacementCheck); archiveKey
// is the key the repository reads archives with.
std::function<bool(const std::string&)> ArchiveSignatureCheck(std::string keyHex,
                                                              int32_t archiveKey = archive::kProgramKey);

// The version of an archive file as its entry "build" says; "0" when there is
// no archive, no entry, or the entry is not a version.
std::string ArchiveVersion(const std::string& archivePath, int32_t archiveKey);

// The signature check of one stage of the executable swap. The signature
// travels with the executable: "ps5x.new.sig" becomes "ps5xUpdated.sig" with
// step A's rename, and every later stage checks against that file.
// installedVersion: the running program's version (kProgramVersion). A file
// that fails is not installed or started; the waiting file and its signature
// are deleted and the rejection logged (also on standard error).
bool VerifySwapFile(SwapStage stage, const std::string& file, const std::string& keyHex,
                    const std::string& installedVersion);

// Signature files the update left without their file ("X.new.sig" beside no
// "X.new", e.g. after a download that failed) are deleted: a refused or
// failed download leaves nothing behind.
void RemoveStraySignatures(const std::string& programFolder);

}  // namespace ps5x::shell

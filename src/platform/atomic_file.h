// Whole-file reads and crash-safe whole-file replacement, for the small files
// the program keeps for the user (settings, sealed secrets) and the browser
// preference file it edits.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ps5x::platform {

enum class ReadFileStatus { kRead, kMissing, kTooLarge, kError };

struct FileContents {
  ReadFileStatus status = ReadFileStatus::kError;
  std::string bytes;  // the whole file when status is kRead
};

// Reads a whole regular file of at most maxBytes.
FileContents ReadWholeFile(const std::string& path, size_t maxBytes);

// Replaces path with bytes so that a crash at any moment leaves either the
// old file or the new one, never a torn one: a temporary file in the same
// folder is written, flushed to disk (fsync) and renamed over path, and the
// folder is flushed so the rename itself persists. The new file gets mode
// (the umask is not applied). The temporary file never outlives a failure.
// False when the file could not be replaced (the old one then stays).
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// Creates the folder and every missing parent with mode (0700 for the
// user's private folders); existing parents keep their mode, the folder
// itself is given mode even when it exists. False when one cannot be made,
// a component is not a folder, or the folder's mode cannot be set.
bool CreatePrivateFolders(const std::string& folder, mode_t mode = 0700);

// The folder part of a path ("" for a bare name, "/" for a file at the root).
std::string FolderOf(const std::string& path);

}  // namespace ps5x::platform

// Program folder and file-system path helpers.
//
// Scripts and resources name files relative to the program's folder with "\"
// (or "/") between folders. At the file system both separate folders, and a
// folder or file whose name does not exist with its exact case is found
// case-insensitively, as it was on the platform the scripts were written for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ps5x::platform {

// The folder of the running executable, with a trailing "/".
std::string ExecutableFolder();
// The process's current folder, with a trailing "/" ("./" when unknown).
std::string CurrentFolder();
// True when the native path names an existing folder.
bool FolderExists(const std::string& nativePath);

// A program path turned into a native one: "\" becomes "/", and each name that
// does not exist with its exact case is looked up case-insensitively in its
// folder; names that exist in no case stay as written.
std::string NativePath(std::string_view path);

// True when a path has a ".." component ("\" or "/" separators).
bool HasParentStep(std::string_view path);

// True when a relative path given by a script stays below its base folder:
// not absolute and without a ".." component.
bool StaysInsideBase(std::string_view relative);

// True when the native path nativePath, written below the folder nativeBase,
// is still inside it once every link on its way is followed, and is neither
// a link itself nor an executable file: a place a script may write to. The
// parts that do not exist yet count as what they will be (plain folders).
bool SafeToWriteBelow(const std::string& nativeBase, const std::string& nativePath);

bool FileExists(const std::string& nativePath);

// Last modification time (seconds since 1970-01-01 UTC) of what the native
// path names, following links; nothing when it does not exist or is a folder.
std::optional<int64_t> FileModifiedSeconds(const std::string& nativePath);

// Replaces a file: an existing one is deleted, then bytes are written as
// they are. False when the file cannot be written.
bool ReplaceFile(const std::string& nativePath, std::string_view bytes);

// Creates every missing folder of the folder part of a native file path.
// False when one cannot be created; the folders made before it stay.
bool CreateFolders(const std::string& nativeFilePath);

}  // namespace ps5x::platform

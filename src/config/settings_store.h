// The settings of the current user, in place of the registry keys the program
// was designed around: one JSON file, $XDG_CONFIG_HOME/pellar-scout/settings.json
// (~/.config/... when the variable is unset), whose top-level object has one
// member per key path, named as the key is written ("Software\Pellar Labs\Settings"),
// each holding its values by name: booleans as the integers 1 and 0 (any
// non-zero integer reads true), texts as strings.
//
// Contract:
// - Reads never fail loudly: a missing file, key or value, a value of another
//   type, or a file that cannot be parsed all answer std::nullopt.
// - Writes replace the whole file by a temporary file, fsync and rename, so a
//   crash leaves the old or the new file, never a torn one. The folder is made
//   0700 and the file 0600. A file that could not be parsed is first kept
//   aside as "settings.json.bad" (and a warning logged), so nothing the user
//   saved is overwritten without a copy.
// - Secrets (the proxy password) never go into this file; see secret_store.h.
//
// Threading: an object may be used from one thread at a time; two objects on
// one file (two processes) see each other's writes at their next read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ps5x::config {

// The two keys the program uses.
inline constexpr std::string_view kSettingsKey = "Software\\Pellar Labs\\Settings";
inline constexpr std::string_view kProgramKey = "Software\\Pellar Labs\\Pellar Scout";

class SettingsStore {
 public:
  // path: the settings file; DefaultPath() is the user's.
  explicit SettingsStore(std::string path = DefaultPath());

  // $XDG_CONFIG_HOME/pellar-scout/settings.json, or ~/.config/pellar-scout/settings.json.
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  std::optional<bool> ReadBool(std::string_view key, std::string_view name) const;
  std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;

  // False when the value could not be written (the write is then lost, as a
  // registry write to a key that cannot be opened would be).
  bool WriteBool(std::string_view key, std::string_view name, bool value);
  bool WriteString(std::string_view key, std::string_view name, std::string_view value);

 private:
  std::string path_;
};

}  // namespace ps5x::config

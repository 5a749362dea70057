// The settings of the current user, in place of the registry keys the program
// was designed around: one JSON file, $XDG_CONFIG_HOME/pellar-scout/settings.json
// (~/.config/... when the variable is unset), whose top-level object has one
// member per key path, named as the key is written ("Software\Pellar Labs\Settings"),
// each holding its values by name: booleans as the integers 1 and 0 (any
// non-zero integer reads true), texts as strings.
//
// Texts are the product's Windows-1252 bytes, kept in the file as UTF-8 (a
// one-to-one mapping, see platform/charset.h). A hand-edited JSON true or
// false also reads as a boolean.
//
// Contract:
// - Reads never fail loudly: a missing file, key or value, a value of another
//   type, or a file that cannot be parsed all answer std::nullopt. A file
//   that exists but cannot be read at all (access rights) is never
//   overwritten: writes then fail.
// - Writes replace the whole file by a temporary file, fsync and rename, so a
//   crash leaves the old or the new file, never a torn one. The folder is made
//   0700 and the file 0600. A file that could not be parsed is first kept
//   aside as "settings.json.bad" (and a warning logged), so nothing the user
//   saved is overwritten without a copy.
// - Secrets (the proxy password) never go into this file; see secret_store.h.
//
// Threading: an object may be used from one thread at a time; two objects on
// one file (two processes) see each other's writes at their next read, and
// a write holds an advisory lock on the folder while it reads, changes and
// replaces the file, so two writers never lose each other's values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/secret_store.h"

namespace ps5x::config {

// The two keys the program uses.
inline constexpr std::string_view kSettingsKey = "Software\\Pellar Labs\\Settings";
inline constexpr std::string_view kProgramKey = "Software\\Pellar Labs\\Pellar Scout";

// One value to write: a boolean (stored as 1 or 0) or a text.
struct SettingValue {
  std::string name;
  std::variant<bool, std::string> value;
};

class SettingsStore {
 public:
  // path: the settings file; DefaultPath() is the user's. Secrets go to a
  // desktop::SecretStore over the same folder with the given backend (tests
  // pass kFile so they never touch the user's keyring).
  explicit SettingsStore(std::string path = DefaultPath(),
                         desktop::SecretBackend secrets = desktop::SecretBackend::kAuto);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // $XDG_CONFIG_HOME/pellar-scout/settings.json, or ~/.config/pellar-scout/settings.json.
  static std::string DefaultPath();
  const std::string& Path() const { return path_; }

  std::optional<bool> ReadBool(std::string_view key, std::string_view name) const;
  std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;

  // False when the value could not be written (the write is then lost, as a
  // registry write to a key that cannot be opened would be).
  bool WriteBool(std::string_view key, std::string_view name, bool value);
  bool WriteString(std::string_view key, std::string_view name, std::string_view value);
  // Writes several values of one key in one replacement of the file: all of
  // them land or none. Members keep the order of their first writing.
  bool WriteValues(std::string_view key, const std::vector<SettingValue>& values);

  // Secrets of a key (the proxy password): never in the settings file; see
  // desktop/secret_store.h. Missing or unreadable reads as std::nullopt.
  std::optional<std::string> ReadSecret(std::string_view key, std::string_view name);
  bool WriteSecret(std::string_view key, std::string_view name, std::string_view secret);
  desktop::SecretStore& Secrets();

  // Largest settings file read; a bigger one counts as damaged.
  static constexpr size_t kMaxFileBytes = 1024 * 1024;

 private:
  std::string path_;
  desktop::SecretBackend secret_backend_;
  std::unique_ptr<desktop::SecretStore> secrets_;  // made on first use
  mutable bool warned_damaged_ = false;            // one warning per damage seen
};

}  // namespace ps5x::config

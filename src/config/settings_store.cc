#include "config/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/charset.h"
#include "platform/environment.h"
#include "platform/log.h"

namespace ps5x::config {

namespace {

using Json = nlohmann::ordered_json;
using platform::Log;

constexpr char kFolderName[] = "pellar-scout";
constexpr char kFileName[] = "settings.json";
constexpr char kDamagedSuffix[] = ".bad";

enum class FileState {
  kMissing,     // no file yet: reads fail, a write makes it
  kSound,       // an object of key objects
  kDamaged,     // not JSON, or not of our shape: reads fail, kept aside before a write
  kUnreadable,  // exists but cannot be read (access rights): reads fail, writes are lost
};

struct Document {
  FileState state = FileState::kMissing;
  Json json = Json::object();
  std::string why;  // for the log when damaged; never holds the file's text
};

// The file's shape: one member per key, each an object of values. Anything
// else is not a file we wrote (or could safely rewrite member by member).
Document Load(const std::string& path) {
  Document doc;
  platform::FileContents file = platform::ReadWholeFile(path, SettingsStore::kMaxFileBytes);
  switch (file.status) {
    case platform::ReadFileStatus::kMissing: return doc;
    case platform::ReadFileStatus::kError: doc.state = FileState::kUnreadable; return doc;
    case platform::ReadFileStatus::kTooLarge:
      doc.state = FileState::kDamaged;
      doc.why = "larger than " + std::to_string(SettingsStore::kMaxFileBytes) + " bytes";
      return doc;
    case platform::ReadFileStatus::kRead: break;
  }
  try {
    doc.json = Json::parse(file.bytes);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text it stopped at; only the
    // position is logged.
    doc.state = FileState::kDamaged;
    doc.why = "not valid JSON at byte " + std::to_string(e.byte);
    doc.json = Json::object();
    return doc;
  } catch (const Json::exception&) {
    // A number too large for any value type (1E999) is reported apart from
    // syntax errors, but is no less a file we cannot read.
    doc.state = FileState::kDamaged;
    doc.why = "a number out of range";
    doc.json = Json::object();
    return doc;
  }
  if (!doc.json.is_object()) {
    doc.state = FileState::kDamaged;
    doc.why = "not a JSON object";
    doc.json = Json::object();
    return doc;
  }
  for (auto& [name, member] : doc.json.items()) {
    if (!member.is_object()) {
      doc.state = FileState::kDamaged;
      doc.why = "a key that is not an object";
      doc.json = Json::object();
      return doc;
    }
  }
  doc.state = FileState::kSound;
  return doc;
}

const Json* FindValue(const Json& doc, std::string_view key, std::string_view name) {
  auto k = doc.find(platform::Cp1252ToUtf8(key));
  if (k == doc.end() || !k->is_object()) return nullptr;
  auto v = k->find(platform::Cp1252ToUtf8(name));
  return v == k->end() ? nullptr : &*v;
}

// Loads the file for a read; a damaged file is reported once until it mends.
Document LoadForReading(const std::string& path, bool& warned) {
  Document doc = Load(path);
  if (doc.state == FileState::kDamaged && !warned) {
    Log("Settings: " + path + " is damaged (" + doc.why +
        "); its values are ignored until the next save keeps it aside as " + path + kDamagedSuffix);
  }
  warned = doc.state == FileState::kDamaged;
  return doc;
}

// An exclusive advisory lock on the settings folder for one read-change-write.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Removes the temporary files of writers that died before their rename.
// Called under the folder lock, so no live writer's file is touched.
void RemoveStaleTemporaries(const std::string& folder, const std::string& fileName) {
  const std::string prefix = fileName + ".tmp.";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix) stale.emplace_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : stale) ::unlink((folder + "/" + name).c_str());
}

}  // namespace

SettingsStore::SettingsStore(std::string path, desktop::SecretBackend secrets)
    : path_(std::move(path)), secret_backend_(secrets) {}

SettingsStore::~SettingsStore() = default;

std::string SettingsStore::DefaultPath() { return platform::ConfigHome() + "/" + kFolderName + "/" + kFileName; }

std::optional<bool> SettingsStore::ReadBool(std::string_view key, std::string_view name) const {
  Document doc = LoadForReading(path_, warned_damaged_);
  if (doc.state != FileState::kSound) return std::nullopt;
  const Json* v = FindValue(doc.json, key, name);
  if (!v) return std::nullopt;
  // Stored as 1 or 0; any non-zero integer reads true, as a hand-edited
  // value would. A JSON true or false is taken as meant.
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::string> SettingsStore::ReadString(std::string_view key, std::string_view name) const {
  Document doc = LoadForReading(path_, warned_damaged_);
  if (doc.state != FileState::kSound) return std::nullopt;
  const Json* v = FindValue(doc.json, key, name);
  if (!v || !v->is_string()) return std::nullopt;
  return platform::Utf8ToCp1252(v->get<std::string>());
}

bool SettingsStore::WriteBool(std::string_view key, std::string_view name, bool value) {
  return WriteValues(key, {{std::string(name), value}});
}

bool SettingsStore::WriteString(std::string_view key, std::string_view name, std::string_view value) {
  return WriteValues(key, {{std::string(name), std::string(value)}});
}

bool SettingsStore::WriteValues(std::string_view key, const std::vector<SettingValue>& values) {
  const std::string folder = platform::FolderOf(path_);
  if (!platform::CreatePrivateFolders(folder)) {
    Log("Settings: cannot make the folder " + folder + "; the settings are not saved");
    return false;
  }
  FolderLock lock(folder);
  RemoveStaleTemporaries(folder, path_.substr(path_.rfind('/') + 1));
  Document doc = Load(path_);
  if (doc.state == FileState::kUnreadable) {
    Log("Settings: cannot read " + path_ + "; the settings are not saved so that it is not overwritten");
    return false;
  }
  if (doc.state == FileState::kDamaged) {
    const std::string aside = path_ + kDamagedSuffix;
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
      Log("Settings: " + path_ + " is damaged and cannot be kept aside; the settings are not saved");
      return false;
    }
    Log("Settings: " + path_ + " was damaged (" + doc.why + "); kept aside as " + aside);
    warned_damaged_ = false;
  }
  Json& k = doc.json[platform::Cp1252ToUtf8(key)];
  if (!k.is_object()) k = Json::object();
  for (const SettingValue& v : values) {
    Json& slot = k[platform::Cp1252ToUtf8(v.name)];
    if (const bool* b = std::get_if<bool>(&v.value))
      slot = *b ? 1 : 0;
    else
      slot = platform::Cp1252ToUtf8(std::get<std::string>(v.value));
  }
  if (!platform::ReplaceFileAtomically(path_, doc.json.dump(2) + "\n", 0600)) {
    Log("Settings: cannot write " + path_ + "; the settings are not saved");
    return false;
  }
  return true;
}

desktop::SecretStore& SettingsStore::Secrets() {
  if (!secrets_) secrets_ = std::make_unique<desktop::SecretStore>(platform::FolderOf(path_), secret_backend_);
  return *secrets_;
}

std::optional<std::string> SettingsStore::ReadSecret(std::string_view key, std::string_view name) {
  return Secrets().Lookup(key, name);
}

bool SettingsStore::WriteSecret(std::string_view key, std::string_view name, std::string_view secret) {
  return Secrets().Store(key, name, secret);
}

}  // namespace ps5x::config

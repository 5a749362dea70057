#include "desktop/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/atomic_file.h"
#include "platform/charset.h"
#include "platform/environment.h"
#include "platform/log.h"

namespace ps5x::desktop {

using platform::Cp1252ToUtf8;
using platform::CreatePrivateFolders;
using platform::FileContents;
using platform::Log;
using platform::ReadFileStatus;
using platform::ReadWholeFile;
using platform::ReplaceFileAtomically;
using platform::Utf8ToCp1252;

namespace {

using Json = nlohmann::ordered_json;

constexpr char kSecretsFile[] = "secrets.json";
constexpr char kKeyFile[] = "secret.key";
constexpr char kSealedPrefix[] = "v1:";
// A file of sealed secrets larger than this is not ours.
constexpr size_t kMaxSecretsFileBytes = 256 * 1024;
// How long the check for a Secret Service may wait on the session bus.
constexpr int kBusTimeoutMs = 2000;
constexpr char kSecretsBusName[] = "org.freedesktop.secrets";

// Secret Service items of the program: one per settings key and value name.
const SecretSchema* Schema() {
  static const SecretSchema schema = {"com.pellarlabs.PellarScout.Setting",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string Describe(std::string_view key, std::string_view name) {
  return std::string(key) + "\\" + std::string(name);
}

// True when a session bus can be found without starting anything: GIO would
// otherwise try to launch one through X11 when the address is unknown.
bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const auto runtime = platform::RuntimeDir();
  if (!runtime) return false;
  struct stat st;
  const std::string socket = *runtime + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Asks the bus itself (org.freedesktop.DBus) and answers the reply, or
// nullptr when the bus did not answer in time.
GVariant* AskBus(GDBusConnection* bus, const char* method, GVariant* args, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// A program owns the name now.
bool NameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = AskBus(bus, "NameHasOwner", g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The bus would start a program for the name when it is called.
bool NameActivatable(GDBusConnection* bus, const char* name) {
  GVariant* reply = AskBus(bus, "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* entry = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &entry))
    if (std::string_view(entry) == name) found = true;
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

bool SecretServiceAnswers() {
  if (!SessionBusKnown()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const bool answers = NameHasOwner(bus, kSecretsBusName) || NameActivatable(bus, kSecretsBusName);
  g_object_unref(bus);
  return answers;
}

bool ServiceStore(std::string_view key, std::string_view name, std::string_view secret) {
  const std::string k = Cp1252ToUtf8(key), n = Cp1252ToUtf8(name);
  // A NUL byte would cut the UTF-8 text the service takes.
  if (secret.find('\0') != std::string_view::npos) return false;
  const std::string value = Cp1252ToUtf8(secret);
  const std::string label = "Pellar Scout: " + n;
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                           &error, "key", k.c_str(), "name", n.c_str(), nullptr);
  if (!ok) {
    Log("Secret store: the Secret Service did not take " + Describe(key, name) + " (" +
        (error ? error->message : "no reason given") + ")");
    g_clear_error(&error);
  }
  return ok;
}

std::optional<std::string> ServiceLookup(std::string_view key, std::string_view name) {
  const std::string k = Cp1252ToUtf8(key), n = Cp1252ToUtf8(name);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(Schema(), nullptr, &error, "key", k.c_str(), "name", n.c_str(), nullptr);
  if (error) {
    Log("Secret store: the Secret Service could not read " + Describe(key, name) + " (" + error->message + ")");
    g_clear_error(&error);
  }
  if (!value) return std::nullopt;
  std::string out = Utf8ToCp1252(value);
  secret_password_free(value);
  return out;
}

bool ServiceRemove(std::string_view key, std::string_view name) {
  const std::string k = Cp1252ToUtf8(key), n = Cp1252ToUtf8(name);
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, "key", k.c_str(), "name", n.c_str(), nullptr);
  if (error) {
    g_clear_error(&error);
    return false;
  }
  return true;
}

}  // namespace

// The encrypted file: "secrets.json" maps each key to an object of value
// names, each holding "v1:" and the base64 of nonce, MAC and ciphertext.
class SecretStore::FileBackend {
 public:
  explicit FileBackend(std::string folder) : folder_(std::move(folder)) {}

  bool Store(std::string_view key, std::string_view name, std::string_view secret) {
    if (sodium_init() < 0 || !CreatePrivateFolders(folder_)) return false;
    unsigned char k[crypto_secretbox_KEYBYTES];
    if (!LoadKey(/*create=*/true, k)) return false;
    std::string nonceAndBox(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(nonceAndBox.data());
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(secret.data()),
                          secret.size(), out, k);
    sodium_memzero(k, sizeof k);
    Json doc = LoadEntriesForWrite();
    if (doc.is_discarded()) return false;
    doc[Cp1252ToUtf8(key)][Cp1252ToUtf8(name)] = kSealedPrefix + ToBase64(nonceAndBox);
    return Save(doc);
  }

  std::optional<std::string> Lookup(std::string_view key, std::string_view name) {
    if (sodium_init() < 0) return std::nullopt;
    FileContents file = ReadWholeFile(Path(kSecretsFile), kMaxSecretsFileBytes);
    if (file.status != ReadFileStatus::kRead) return std::nullopt;
    Json doc = Json::parse(file.bytes, nullptr, /*allow_exceptions=*/false);
    const std::string k = Cp1252ToUtf8(key), n = Cp1252ToUtf8(name);
    if (!doc.is_object() || !doc.contains(k) || !doc[k].is_object() || !doc[k].contains(n) || !doc[k][n].is_string())
      return std::nullopt;
    const std::string sealed = doc[k][n].get<std::string>();
    if (sealed.rfind(kSealedPrefix, 0) != 0) return std::nullopt;
    std::optional<std::string> box = FromBase64(std::string_view(sealed).substr(sizeof kSealedPrefix - 1));
    if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    unsigned char key32[crypto_secretbox_KEYBYTES];
    if (!LoadKey(/*create=*/false, key32)) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(box->data());
    const size_t boxed = box->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(boxed - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        in + crypto_secretbox_NONCEBYTES, boxed, in, key32);
    sodium_memzero(key32, sizeof key32);
    if (rc != 0) {
      Log("Secret store: " + Describe(key, name) + " in " + Path(kSecretsFile) + " does not open with the key in " +
          Path(kKeyFile) + "; it is ignored");
      return std::nullopt;
    }
    return plain;
  }

  bool Remove(std::string_view key, std::string_view name) {
    FileContents file = ReadWholeFile(Path(kSecretsFile), kMaxSecretsFileBytes);
    if (file.status == ReadFileStatus::kMissing) return true;
    Json doc = Json::parse(file.bytes, nullptr, false);
    const std::string k = Cp1252ToUtf8(key), n = Cp1252ToUtf8(name);
    if (!doc.is_object() || !doc.contains(k) || !doc[k].is_object() || !doc[k].contains(n)) return true;
    doc[k].erase(n);
    return Save(doc);
  }

 private:
  std::string Path(const char* file) const { return folder_ + "/" + file; }

  static std::string ToBase64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

  static std::optional<std::string> FromBase64(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return std::nullopt;
    out.resize(len);
    return out;
  }

  // The sealed secrets as they are, or an empty object when there is no
  // file. A file that cannot be read as ours is kept aside first, so a key
  // that could still open it is not left with nothing to open.
  Json LoadEntriesForWrite() {
    const std::string path = Path(kSecretsFile);
    FileContents file = ReadWholeFile(path, kMaxSecretsFileBytes);
    if (file.status == ReadFileStatus::kMissing) return Json::object();
    Json doc =
        file.status == ReadFileStatus::kRead ? Json::parse(file.bytes, nullptr, false) : Json(Json::value_t::discarded);
    bool sound = doc.is_object();
    if (sound)
      for (auto& [k, v] : doc.items()) sound = sound && v.is_object();
    if (sound) return doc;
    if (file.status == ReadFileStatus::kError) return Json(Json::value_t::discarded);
    if (::rename(path.c_str(), (path + ".bad").c_str()) != 0) return Json(Json::value_t::discarded);
    Log("Secret store: " + path + " could not be read; kept aside as " + path + ".bad");
    return Json::object();
  }

  bool Save(const Json& doc) { return ReplaceFileAtomically(Path(kSecretsFile), doc.dump(2) + "\n", 0600); }

  // Reads the key, or (create) makes one when there is none. A key file of
  // the wrong size or owner is kept aside and replaced when creating.
  bool LoadKey(bool create, unsigned char* key) {
    const std::string path = Path(kKeyFile);
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st;
        bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     st.st_size == crypto_secretbox_KEYBYTES &&
                     ::read(fd, key, crypto_secretbox_KEYBYTES) == crypto_secretbox_KEYBYTES;
        if (sound && (st.st_mode & 077) != 0) {
          Log("Secret store: " + path + " was readable by others; made private");
          ::fchmod(fd, 0600);
        }
        ::close(fd);
        if (sound) return true;
        if (!create) return false;
        Log("Secret store: " + path + " is not a key file; kept aside as " + path + ".bad");
        if (::rename(path.c_str(), (path + ".bad").c_str()) != 0) return false;
      } else if (errno != ENOENT || !create) {
        return false;
      }
      if (MakeKey(path)) continue;  // read back what is now there
      return false;
    }
    return false;
  }

  // Writes a fresh key to a temporary file and links it in place, so a key
  // file is never seen half written, and of two processes making one at
  // once, both end up with the one that was linked first.
  static bool MakeKey(const std::string& path) {
    unsigned char key[crypto_secretbox_KEYBYTES];
    crypto_secretbox_keygen(key);
    std::string temp = path + ".tmp.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key, sizeof key) == ssize_t(sizeof key) && ::fsync(fd) == 0;
    sodium_memzero(key, sizeof key);
    ok = ::close(fd) == 0 && ok;
    ok = ok && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    return ok;
  }

  std::string folder_;
};

SecretStore::SecretStore(std::string folder, SecretBackend backend)
    : folder_(std::move(folder)), backend_(backend), file_(std::make_unique<FileBackend>(folder_)) {}

SecretStore::~SecretStore() = default;

bool SecretStore::ServiceAvailable() {
  if (backend_ == SecretBackend::kFile) return false;
  if (!service_available_) service_available_ = SecretServiceAnswers();
  return *service_available_;
}

bool SecretStore::Store(std::string_view key, std::string_view name, std::string_view secret) {
  if (ServiceAvailable() && ServiceStore(key, name, secret)) {
    file_->Remove(key, name);  // no stale copy stays behind in the file
    last_place_ = Place::kService;
    return true;
  }
  if (backend_ == SecretBackend::kService) return false;
  if (!file_->Store(key, name, secret)) {
    Log("Secret store: " + Describe(key, name) + " could not be kept in " + folder_);
    return false;
  }
  last_place_ = Place::kFile;
  return true;
}

std::optional<std::string> SecretStore::Lookup(std::string_view key, std::string_view name) {
  if (ServiceAvailable()) {
    if (auto v = ServiceLookup(key, name)) return v;
  }
  if (backend_ == SecretBackend::kService) return std::nullopt;
  return file_->Lookup(key, name);
}

bool SecretStore::Remove(std::string_view key, std::string_view name) {
  bool ok = true;
  if (ServiceAvailable()) ok = ServiceRemove(key, name);
  if (backend_ != SecretBackend::kService) ok = file_->Remove(key, name) && ok;
  return ok;
}

}  // namespace ps5x::desktop

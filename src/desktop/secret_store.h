// Secrets of the user (the proxy password), kept out of every plain file.
//
// Two places, chosen when the store is made:
// - the desktop's Secret Service (gnome-keyring, KWallet...) through
//   libsecret, when one answers on the session bus (running, or startable by
//   the bus); each secret is an item with the attributes "key" and "name";
// - otherwise an encrypted file: "secrets.json" in the given folder holds
//   each secret sealed with libsodium's secretbox (XSalsa20-Poly1305, a fresh
//   random nonce per secret) under a random 32-byte key kept in "secret.key"
//   beside it. Both files are mode 0600; the key file is made on first use.
// When the Secret Service refuses a write (a locked keyring, no prompter), the
// secret goes to the encrypted file instead, and a lookup that the service
// cannot answer also tries the file, so a secret is never lost between the two.
//
// Secrets never appear in a log line or an error text: the log names only the
// key and value names and what failed.
//
// Threading: one thread at a time per object (the program uses it on the
// main thread). Secrets are texts of the product (Windows-1252 bytes); the
// Secret Service receives them as UTF-8.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ps5x::desktop {

enum class SecretBackend {
  kAuto,     // the Secret Service when one answers, else the encrypted file
  kService,  // the Secret Service only (fails when none answers)
  kFile,     // the encrypted file only
};

class SecretStore {
 public:
  // folder: where "secrets.json" and "secret.key" live (beside the settings).
  explicit SecretStore(std::string folder, SecretBackend backend = SecretBackend::kAuto);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Stores (replaces) the secret for key and name. False when neither place
  // took it.
  bool Store(std::string_view key, std::string_view name, std::string_view secret);
  // The secret stored for key and name; nullopt when there is none or it
  // cannot be read (a missing key file, a damaged entry).
  std::optional<std::string> Lookup(std::string_view key, std::string_view name);
  // Removes the secret from both places. True when nothing is left.
  bool Remove(std::string_view key, std::string_view name);

  enum class Place { kNone, kService, kFile };
  // Where the last successful Store put its secret.
  Place LastStoredIn() const { return last_place_; }
  // Whether the Secret Service answers (decided once per object).
  bool ServiceAvailable();

  const std::string& Folder() const { return folder_; }

 private:
  class FileBackend;
  std::string folder_;
  SecretBackend backend_;
  std::optional<bool> service_available_;
  std::unique_ptr<FileBackend> file_;
  Place last_place_ = Place::kNone;
};

}  // namespace ps5x::desktop

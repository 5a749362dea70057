#include "signing/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <sodium.h>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::signing {

using platform::FileContents;
using platform::LogAndEcho;
using platform::ReadFileStatus;
using platform::ReadWholeFile;

namespace {

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

template <size_t N>
std::optional<std::array<uint8_t, N>> ParseHex(std::string_view hex) {
  while (!hex.empty() && IsBlank(hex.front())) hex.remove_prefix(1);
  while (!hex.empty() && IsBlank(hex.back())) hex.remove_suffix(1);
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const int hi = platform::HexDigitValue(hex[2 * i]), lo = platform::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

bool IsValidManifest(const Manifest& m) {
  return IsValidName(m.name) && IsValidVersion(m.version) && IsLowerHex(m.sha256, 64);
}

// The version's parts as numbers ("2.13" -> 2, 13, 0, 0).
std::array<uint32_t, 4> VersionParts(std::string_view version) {
  std::array<uint32_t, 4> parts{};
  size_t i = 0;
  for (const char c : version) {
    if (c == '.') {
      ++i;
      continue;
    }
    parts[i] = parts[i] * 10 + uint32_t(c - '0');
  }
  return parts;
}

// Takes "KEY=VALUE\n" from the front of text.
std::optional<std::string_view> TakeLine(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') return std::nullopt;
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
  text.remove_prefix(end + 1);
  return value;
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view hex) { return ParseHex<kPublicKeyBytes>(hex); }
std::optional<Seed> ParseSeed(std::string_view hex) { return ParseHex<kSeedBytes>(hex); }

std::string ToHex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

KeyPair GenerateKeyPair() {
  InitSodium();
  KeyPair pair{};
  randombytes_buf(pair.seed.data(), pair.seed.size());
  pair.publicKey = PublicKeyOf(pair.seed);
  return pair;
}

PublicKey PublicKeyOf(const Seed& seed) {
  InitSodium();
  PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

std::string Sign(const Seed& seed, std::string_view data) {
  InitSodium();
  PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool Verify(const PublicKey& key, std::string_view data, std::string_view signature) {
  static_assert(crypto_sign_BYTES == kSignatureBytes && crypto_sign_PUBLICKEYBYTES == kPublicKeyBytes &&
                crypto_sign_SEEDBYTES == kSeedBytes);
  InitSodium();
  if (signature.size() != kSignatureBytes) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.data()) == 0;
}

bool IsValidVersion(std::string_view version) {
  int parts = 1;
  size_t digits = 0;
  for (const char c : version) {
    if (c == '.') {
      if (digits == 0 || ++parts > 4) return false;
      digits = 0;
    } else if (!IsDigit(c) || ++digits > 9) {
      return false;
    }
  }
  return digits > 0;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = VersionParts(a), pb = VersionParts(b);
  for (size_t i = 0; i < pa.size(); ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

std::string ManifestText(const Manifest& m) {
  if (!IsValidManifest(m)) throw std::invalid_argument("not a valid update manifest");
  return "name=" + m.name + "\nversion=" + m.version + "\nsha256=" + m.sha256 + "\n";
}

std::string SignManifest(const Seed& seed, const Manifest& m) {
  const std::string text = ManifestText(m);
  const std::string sig = Sign(seed, text);
  return text + "signature=" + ToHex(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()) + "\n";
}

std::optional<SignedManifest> ParseSignatureFile(std::string_view text) {
  if (text.size() > kMaxSignatureFileBytes) return std::nullopt;
  SignedManifest out;
  const auto name = TakeLine(text, "name");
  const auto version = name ? TakeLine(text, "version") : std::nullopt;
  const auto sha = version ? TakeLine(text, "sha256") : std::nullopt;
  const auto sig = sha ? TakeLine(text, "signature") : std::nullopt;
  if (!sig || !text.empty()) return std::nullopt;
  out.manifest = {std::string(*name), std::string(*version), std::string(*sha)};
  if (!IsValidManifest(out.manifest)) return std::nullopt;
  const auto bytes = ParseHex<kSignatureBytes>(*sig);
  if (!bytes || sig->size() != 2 * kSignatureBytes) return std::nullopt;
  out.signature.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return out;
}

std::string Sha256Hex(std::string_view data) {
  InitSodium();
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return ToHex(digest, sizeof digest);
}

std::optional<std::string> FileSha256(const std::string& path) {
  InitSodium();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string block(size_t(1) << 16, '\0');
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), size_t(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return ToHex(digest, sizeof digest);
}

std::string_view Describe(SignatureCheck result) {
  switch (result) {
    case SignatureCheck::kValid: return "signature valid";
    case SignatureCheck::kMissingFile: return "file missing";
    case SignatureCheck::kMissingSignature: return "signature missing";
    case SignatureCheck::kBadManifest: return "signature file unreadable";
    case SignatureCheck::kBadSignature: return "signature invalid";
    case SignatureCheck::kWrongName: return "signed for another file";
    case SignatureCheck::kWrongDigest: return "file differs from the one signed";
    case SignatureCheck::kNotNewer: return "version not newer than the installed one";
    case SignatureCheck::kBadKey: return "no valid update key";
  }
  return "unknown";
}

CheckResult CheckSignedFile(const std::string& path, std::string_view keyHex, const Expected& expected,
                            const std::string& signaturePath) {
  const auto key = ParsePublicKey(keyHex);
  if (!key) return {SignatureCheck::kBadKey, {}};
  if (!platform::FileExists(path)) return {SignatureCheck::kMissingFile, {}};
  const FileContents sigFile = ReadWholeFile(
      signaturePath.empty() ? path + std::string(kSignatureSuffix) : signaturePath, kMaxSignatureFileBytes);
  if (sigFile.status == ReadFileStatus::kMissing) return {SignatureCheck::kMissingSignature, {}};
  const auto signedManifest =
      sigFile.status == ReadFileStatus::kRead ? ParseSignatureFile(sigFile.bytes) : std::nullopt;
  if (!signedManifest) return {SignatureCheck::kBadManifest, {}};
  const Manifest& m = signedManifest->manifest;
  if (!Verify(*key, ManifestText(m), signedManifest->signature)) return {SignatureCheck::kBadSignature, {}};
  if (!platform::SameText(m.name, expected.name)) return {SignatureCheck::kWrongName, m};
  if (!expected.installedVersion.empty()) {
    const std::string_view installed =
        IsValidVersion(expected.installedVersion) ? std::string_view(expected.installedVersion) : "0";
    if (CompareVersions(m.version, installed) <= 0) return {SignatureCheck::kNotNewer, m};
  }
  const auto digest = FileSha256(path);
  if (!digest) return {SignatureCheck::kMissingFile, m};
  if (*digest != m.sha256) return {SignatureCheck::kWrongDigest, m};
  return {SignatureCheck::kValid, m};
}

void RejectWaitingFile(const std::string& path, std::string_view what, std::string_view reason) {
  std::remove(path.c_str());
  std::remove((path + std::string(kSignatureSuffix)).c_str());
  // Also on standard error: the swap steps run before any log window exists.
  LogAndEcho("Update rejected (" + std::string(what) + "): " + path + ": " + std::string(reason));
}

bool AcceptSignedFile(const std::string& path, std::string_view keyHex, const Expected& expected, std::string_view what,
                      Manifest* accepted) {
  const CheckResult r = CheckSignedFile(path, keyHex, expected);
  if (r.result == SignatureCheck::kValid) {
    if (accepted) *accepted = r.manifest;
    return true;
  }
  RejectWaitingFile(path, what, Describe(r.result));
  return false;
}

bool WriteSeedFile(const std::string& path, const Seed& seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = ToHex(seed.data(), seed.size()) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) std::remove(path.c_str());
  return ok;
}

std::optional<Seed> ReadSeedFile(const std::string& path) {
  const FileContents text = ReadWholeFile(path, 4096);  // 64 digits and a line break
  if (text.status != ReadFileStatus::kRead) return std::nullopt;
  return ParseSeed(text.bytes);
}

}  // namespace ps5x::signing

#include "signing/signature.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/log.h"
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

// Files a self-update installs are executables and archives; nothing larger
// is ever signed.
constexpr size_t kMaxSignedFileBytes = size_t(1) << 30;

std::optional<std::string> ReadSignedFile(const std::string& path) {
  FileContents f = ReadWholeFile(path, kMaxSignedFileBytes);
  if (f.status != ReadFileStatus::kRead) return std::nullopt;
  return std::move(f.bytes);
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
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.data()) == 0;
}

std::string_view Describe(SignatureCheck result) {
  switch (result) {
    case SignatureCheck::kValid: return "signature valid";
    case SignatureCheck::kMissingFile: return "file missing";
    case SignatureCheck::kMissingSignature: return "signature missing";
    case SignatureCheck::kBadSignature: return "signature invalid";
    case SignatureCheck::kBadKey: return "no valid update key";
  }
  return "unknown";
}

SignatureCheck CheckFileSignature(const std::string& path, std::string_view keyHex,
                                  const std::string& signaturePath) {
  const auto key = ParsePublicKey(keyHex);
  if (!key) return SignatureCheck::kBadKey;
  const auto data = ReadSignedFile(path);
  if (!data) return SignatureCheck::kMissingFile;
  const auto sig = ReadSignedFile(signaturePath.empty() ? path + std::string(kSignatureSuffix) : signaturePath);
  if (!sig) return SignatureCheck::kMissingSignature;
  return Verify(*key, *data, *sig) ? SignatureCheck::kValid : SignatureCheck::kBadSignature;
}

bool AcceptSignedFile(const std::string& path, std::string_view keyHex, std::string_view what) {
  const SignatureCheck result = CheckFileSignature(path, keyHex);
  if (result == SignatureCheck::kValid) return true;
  const std::string line =
      "Update rejected (" + std::string(what) + "): " + path + ": " + std::string(Describe(result));
  std::remove(path.c_str());
  std::remove((path + std::string(kSignatureSuffix)).c_str());
  // Also on standard error: the swap steps run before any log window exists.
  LogAndEcho(line);
  return false;
}

bool WriteSeedFile(const std::string& path, const Seed& seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = ToHex(seed.data(), seed.size()) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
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

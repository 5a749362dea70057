// Detached Ed25519 signatures of the files a self-update leaves for
// installation.
//
// A file waiting to replace something ("ps5x.new", "ps5xUpdated", an
// archive's ".pak.new") must have its signature beside it: the same name
// followed by ".sig", holding the 64 raw bytes of the Ed25519 signature over
// the file's bytes. It is checked against the vendor's public key (32 bytes,
// written as 64 hexadecimal digits in the setting "updateKey") before the file
// replaces or starts anything. Downloaded code is never installed unchecked.
//
// Keys: a secret key file holds the 32-byte seed as 64 hexadecimal digits and
// a line break; it is written with mode 0600 and never logged.
//
// Threading: every function may be called from any thread (libsodium is
// initialised once, under its own guard).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ps5x::signing {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSeedBytes = 32;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr std::string_view kSignatureSuffix = ".sig";

using PublicKey = std::array<uint8_t, kPublicKeyBytes>;
using Seed = std::array<uint8_t, kSeedBytes>;

// 64 hexadecimal digits (either case, surrounding blanks and line breaks
// ignored) as a public key or seed; nullopt for anything else.
std::optional<PublicKey> ParsePublicKey(std::string_view hex);
std::optional<Seed> ParseSeed(std::string_view hex);
// Lower-case hexadecimal digits of bytes.
std::string ToHex(const uint8_t* bytes, size_t n);

struct KeyPair {
  Seed seed;
  PublicKey publicKey;
};
KeyPair GenerateKeyPair();
PublicKey PublicKeyOf(const Seed& seed);

// The 64-byte signature of data.
std::string Sign(const Seed& seed, std::string_view data);
// True when signature is exactly 64 bytes and a valid signature of data.
bool Verify(const PublicKey& key, std::string_view data, std::string_view signature);

// What a check of a waiting file found.
enum class SignatureCheck { kValid, kMissingFile, kMissingSignature, kBadSignature, kBadKey };
std::string_view Describe(SignatureCheck result);

// Checks path against its signature file (path + ".sig" unless another is
// named) with the key given as hexadecimal text. The files are read whole;
// nothing is changed.
SignatureCheck CheckFileSignature(const std::string& path, std::string_view keyHex,
                                  const std::string& signaturePath = {});

// The check every installation step runs before it moves, copies or starts a
// waiting file. True when the signature is valid. Otherwise the waiting file
// and its signature are deleted and the rejection is logged (and written on
// standard error, since it can come before the activity monitor exists):
// "Update rejected: <file>: <reason>". what names the step for the log.
bool AcceptSignedFile(const std::string& path, std::string_view keyHex, std::string_view what);

// Secret key files for the signing tool.
bool WriteSeedFile(const std::string& path, const Seed& seed);  // mode 0600, never replaces
std::optional<Seed> ReadSeedFile(const std::string& path);

}  // namespace ps5x::signing

// Signed manifests of the files a self-update leaves for installation.
//
// A file waiting to replace something ("ps5x.new", "ps5xUpdated", an
// archive's ".pak.new") must have its signature file beside it: the same
// name followed by ".sig". That file binds the bytes to the name and the
// version they are published as, so that a signed file can neither take the
// place of another file nor of a newer build of its own:
//
//   name=html.pak                     the installed name the file is for
//   version=3                         its version: 1 to 4 whole numbers
//                                     joined by "." ("3", "2.13")
//   sha256=<64 lower-case hex digits> the SHA-256 of the file's bytes
//   signature=<128 hex digits>        Ed25519 over the three lines above
//
// each line ended by one line feed, nothing else before, between or after.
// The signature covers exactly the first three lines as they stand (the
// manifest text); a file in any other form is refused. The key is the
// vendor's public key (32 bytes, written as 64 hexadecimal digits in the
// setting "updateKey"). Downloaded code is never installed unchecked.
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

// The 64-byte Ed25519 signature of data.
std::string Sign(const Seed& seed, std::string_view data);
// True when signature is exactly 64 bytes and a valid signature of data.
bool Verify(const PublicKey& key, std::string_view data, std::string_view signature);

// The three facts a signature file binds together.
struct Manifest {
  std::string name;     // a file name: no "/" or "\", no control characters or blanks
  std::string version;  // see IsValidVersion
  std::string sha256;   // 64 lower-case hexadecimal digits
};

// 1 to 4 parts of 1 to 9 decimal digits each, joined by ".".
bool IsValidVersion(std::string_view version);
// <0, 0 or >0 as a is older than, the same as or newer than b, part by part
// as whole numbers, a missing part counting as 0 ("2" = "2.0" < "2.1" <
// "2.10"). Both must be valid.
int CompareVersions(std::string_view a, std::string_view b);

// The manifest's text as signed (its three lines); the whole signature file
// for it, signed with seed. The manifest must be valid (else
// std::invalid_argument).
std::string ManifestText(const Manifest& manifest);
std::string SignManifest(const Seed& seed, const Manifest& manifest);

// A signature file read back: nullopt unless it is exactly in the form above
// (at most kMaxSignatureFileBytes).
struct SignedManifest {
  Manifest manifest;
  std::string signature;  // 64 bytes
};
inline constexpr size_t kMaxSignatureFileBytes = 4096;
std::optional<SignedManifest> ParseSignatureFile(std::string_view text);

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in
// blocks; nullopt when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);
std::string Sha256Hex(std::string_view data);

// What a check of a waiting file found.
enum class SignatureCheck {
  kValid,
  kMissingFile,
  kMissingSignature,
  kBadManifest,   // the signature file is not in the form above
  kBadSignature,  // the manifest is not signed by the key
  kWrongName,     // signed for another file
  kWrongDigest,   // the bytes are not the ones signed
  kNotNewer,      // the signed version is not newer than the installed one
  kBadKey,
};
std::string_view Describe(SignatureCheck result);

// What the waiting file must be: the installed name it is for (compared
// without regard to the case of A-Z) and, unless empty, the version
// installed now, which the signed version must be newer than (an invalid
// installed version counts as "0").
struct Expected {
  std::string name;
  std::string installedVersion;
};

struct CheckResult {
  SignatureCheck result = SignatureCheck::kMissingFile;
  Manifest manifest;  // as signed, when the signature was valid
};

// Checks path against its signature file (path + ".sig" unless another is
// named) with the key given as hexadecimal text: key, signature, name,
// version, then the file's digest. Nothing is changed.
CheckResult CheckSignedFile(const std::string& path, std::string_view keyHex, const Expected& expected,
                            const std::string& signaturePath = {});

// The check every installation step runs before it moves, copies or starts a
// waiting file. True when the file passed; otherwise RejectWaitingFile.
bool AcceptSignedFile(const std::string& path, std::string_view keyHex, const Expected& expected, std::string_view what,
                      Manifest* accepted = nullptr);
// A refused waiting file leaves nothing behind: it and its signature file are
// deleted, and the rejection is logged (and written on standard error, since
// it can come before the activity monitor exists):
// "Update rejected (<what>): <file>: <reason>".
void RejectWaitingFile(const std::string& path, std::string_view what, std::string_view reason);

// Secret key files for the signing tool.
bool WriteSeedFile(const std::string& path, const Seed& seed);  // mode 0600, never replaces
std::optional<Seed> ReadSeedFile(const std::string& path);

}  // namespace ps5x::signing

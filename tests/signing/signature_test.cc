#include "signing/signature.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "signing/sign_tool.h"
#include "support/temp_dir.h"

namespace ps5x::signing {
namespace {

using test::ReadFile;
using test::WriteFile;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int Tool(std::vector<std::string> args, std::string* out = nullptr) {
  std::ostringstream o, e;
  const int rc = RunSignTool(args, o, e);
  if (out) *out = o.str();
  return rc;
}

TEST(SignTool, KeygenSignVerifyRoundTripAndEveryKindOfDamageIsRejected) {
  test::TempDir dir;
  const std::string secret = dir.File("secret.key"), file = dir.File("html.pak");
  std::string pubHex;
  ASSERT_EQ(Tool({"keygen", secret}, &pubHex), 0);
  ASSERT_EQ(pubHex.size(), 65u);  // 64 digits and a line break
  pubHex.pop_back();
  struct stat st;
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(secret).find(pubHex), std::string::npos) << "the secret file is not the public key";
  EXPECT_NE(Tool({"keygen", secret}), 0) << "an existing secret key is never replaced";

  WriteFile(file, std::string("archive bytes\0\xff", 16));
  ASSERT_EQ(Tool({"sign", secret, file, "3"}), 0);
  const auto manifest = ParseSignatureFile(ReadFile(file + ".sig"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest.name, "html.pak") << "the file's own name unless another is given";
  EXPECT_EQ(manifest->manifest.version, "3");
  EXPECT_EQ(manifest->manifest.sha256, Sha256Hex(std::string("archive bytes\0\xff", 16)));
  std::string said;
  EXPECT_EQ(Tool({"verify", pubHex, file}, &said), 0);
  EXPECT_EQ(said, "html.pak 3\n");
  EXPECT_EQ(Tool({"verify", pubHex, file, "ws.pak"}), 1) << "signed for another name";

  ASSERT_EQ(Tool({"sign", secret, file, "2.13", "ps5x"}), 0);
  EXPECT_EQ(Tool({"verify", pubHex, file, "ps5x"}, &said), 0);
  EXPECT_EQ(said, "ps5x 2.13\n");
  ASSERT_EQ(Tool({"sign", secret, file, "3"}), 0);

  const KeyPair other = GenerateKeyPair();
  EXPECT_EQ(Tool({"verify", ToHex(other.publicKey.data(), 32), file}), 1) << "another vendor's key";

  std::string bytes = ReadFile(file);
  bytes[3] ^= 1;
  WriteFile(file, bytes);
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "a flipped byte in the file";
  bytes[3] ^= 1;
  WriteFile(file, bytes);
  std::string sig = ReadFile(file + ".sig");
  WriteFile(file + ".sig", sig.substr(0, sig.size() - 2) + "\n");
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "a short signature";
  std::remove((file + ".sig").c_str());
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "no signature";
  EXPECT_EQ(Tool({"verify", "not-a-key", file}), 1);
  EXPECT_EQ(Tool({"frobnicate"}), 2);
  EXPECT_EQ(Tool({"sign", secret, file}), 2) << "no version";
  EXPECT_EQ(Tool({"sign", secret, file, "3a"}), 2) << "not a version";
  EXPECT_EQ(Tool({"sign", secret, file, "3", "../ps5x"}), 2) << "not a file name";
  EXPECT_FALSE(Exists(file + ".sig"));
}

// Every way a waiting file can fail its signed manifest, and what it costs:
// a refused file and its signature are both gone.
TEST(Signature, TheManifestBindsKeyNameVersionAndBytesAndRefusedFilesLeaveNothing) {
  test::TempDir dir;
  const KeyPair pair = GenerateKeyPair();
  const std::string keyHex = ToHex(pair.publicKey.data(), 32);
  const std::string data = "html archive, build 3";
  const Manifest good{"html.pak", "3", Sha256Hex(data)};
  const auto edited = [&](std::string from, std::string to) {
    std::string text = SignManifest(pair.seed, good);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::optional<std::string> sigFile;  // nullopt: none
    Expected expected;
    SignatureCheck want;
  };
  const Case cases[] = {
      {"signed, newer than the installed build",
       SignManifest(pair.seed, good),
       {"html.pak", "2"},
       SignatureCheck::kValid},
      {"no version check asked", SignManifest(pair.seed, good), {"html.pak", ""}, SignatureCheck::kValid},
      {"name in another case", SignManifest(pair.seed, good), {"HTML.PAK", "2"}, SignatureCheck::kValid},
      {"installed version unreadable counts as 0",
       SignManifest(pair.seed, good),
       {"html.pak", "x"},
       SignatureCheck::kValid},
      {"no signature file", std::nullopt, {"html.pak", "2"}, SignatureCheck::kMissingSignature},
      {"swapped: signed as html.pak, waiting as ws.pak",
       SignManifest(pair.seed, good),
       {"ws.pak", "0"},
       SignatureCheck::kWrongName},
      {"the same version again", SignManifest(pair.seed, good), {"html.pak", "3"}, SignatureCheck::kNotNewer},
      {"older than the installed one", SignManifest(pair.seed, good), {"html.pak", "3.1"}, SignatureCheck::kNotNewer},
      {"other key", SignManifest(GenerateKeyPair().seed, good), {"html.pak", "2"}, SignatureCheck::kBadSignature},
      {"version edited after signing",
       edited("version=3\n", "version=9\n"),
       {"html.pak", "2"},
       SignatureCheck::kBadSignature},
      {"name edited after signing",
       edited("name=html.pak\n", "name=ws.pak\n"),
       {"ws.pak", "2"},
       SignatureCheck::kBadSignature},
      {"other bytes",
       SignManifest(pair.seed, {"html.pak", "3", Sha256Hex("other")}),
       {"html.pak", "2"},
       SignatureCheck::kWrongDigest},
      {"a bare signature of the bytes", Sign(pair.seed, data), {"html.pak", "2"}, SignatureCheck::kBadManifest},
      {"a line added", SignManifest(pair.seed, good) + "x=1\n", {"html.pak", "2"}, SignatureCheck::kBadManifest},
      {"CR LF lines", edited("\n", "\r\n"), {"html.pak", "2"}, SignatureCheck::kBadManifest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("html.pak.new");
    WriteFile(path, data);
    if (c.sigFile) WriteFile(path + ".sig", *c.sigFile);
    EXPECT_EQ(CheckSignedFile(path, keyHex, c.expected).result, c.want);
    EXPECT_TRUE(Exists(path)) << "a check alone changes nothing";

    const bool accepted = c.want == SignatureCheck::kValid;
    Manifest got;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AcceptSignedFile(path, keyHex, c.expected, "test", &got), accepted);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Without a log sink the log is standard error itself: the line once.
    const std::string line = "Update rejected (test): " + path + ": " + std::string(Describe(c.want));
    const size_t first = said.find(line);
    EXPECT_EQ(first != std::string::npos, !accepted) << said;
    if (first != std::string::npos) {
      EXPECT_EQ(said.find("Update rejected", first + 1), std::string::npos) << said;
    }
    if (accepted) {
      EXPECT_EQ(got.version, "3");
    }
    EXPECT_EQ(Exists(path), accepted);
    EXPECT_EQ(Exists(path + ".sig"), accepted);
    std::remove(path.c_str());
    std::remove((path + ".sig").c_str());
  }
}

TEST(Signature, VersionsAreWholeNumbersComparedPartByPart) {
  for (const char* v : {"0", "3", "2.13", "1.2.3.4", "999999999", "007"}) EXPECT_TRUE(IsValidVersion(v)) << v;
  for (const char* v : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "1234567890", "-1", "1a", " 1", "1,2", "\xb9"})
    EXPECT_FALSE(IsValidVersion(v)) << v;
  struct Order {
    const char* a;
    const char* b;
    int sign;
  };
  for (const Order& o : std::initializer_list<Order>{{"2", "2.0", 0},
                                                     {"2.1", "2", 1},
                                                     {"2.10", "2.9", 1},
                                                     {"2.12", "2.13", -1},
                                                     {"10", "9.99", 1},
                                                     {"007", "7", 0},
                                                     {"999999999", "1.0.0.1", 1},
                                                     {"1.0.0.1", "1", 1}}) {
    const int got = CompareVersions(o.a, o.b);
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " vs " << o.b;
  }
  EXPECT_THROW(ManifestText({"html.pak", "1.", Sha256Hex("")}), std::invalid_argument);
  EXPECT_THROW(ManifestText({"a/b", "1", Sha256Hex("")}), std::invalid_argument);
  EXPECT_THROW(ManifestText({"html.pak", "1", "ABC"}), std::invalid_argument);
}

TEST(Signature, Sha256OfAFileReadInBlocksIsTheDigestOfItsBytes) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  test::TempDir dir;
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  WriteFile(dir.File("big"), big);
  EXPECT_EQ(FileSha256(dir.File("big")), Sha256Hex(big));
  EXPECT_EQ(FileSha256(dir.File("none")), std::nullopt);
}

TEST(Signature, KeysParseOnlyAsSixtyFourHexDigits) {
  EXPECT_TRUE(ParsePublicKey(std::string(64, 'a')));
  EXPECT_TRUE(ParsePublicKey(" " + std::string(64, 'F') + "\r\n"));
  EXPECT_FALSE(ParsePublicKey(std::string(63, 'a')));
  EXPECT_FALSE(ParsePublicKey(std::string(65, 'a')));
  EXPECT_FALSE(ParsePublicKey(std::string(63, 'a') + "g"));
  EXPECT_EQ(CheckSignedFile("/nonexistent", "zz", {"x", ""}).result, SignatureCheck::kBadKey);
}

}  // namespace
}  // namespace ps5x::signing

#include "signing/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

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
  const std::string secret = dir.File("secret.key"), file = dir.File("html.pak.new");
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
  ASSERT_EQ(Tool({"sign", secret, file}), 0);
  EXPECT_EQ(ReadFile(file + ".sig").size(), kSignatureBytes);
  EXPECT_EQ(Tool({"verify", pubHex, file}), 0);

  const KeyPair other = GenerateKeyPair();
  EXPECT_EQ(Tool({"verify", ToHex(other.publicKey.data(), 32), file}), 1) << "another vendor's key";

  std::string bytes = ReadFile(file);
  bytes[3] ^= 1;
  WriteFile(file, bytes);
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "a flipped byte in the file";
  bytes[3] ^= 1;
  WriteFile(file, bytes);
  std::string sig = ReadFile(file + ".sig");
  WriteFile(file + ".sig", sig.substr(0, 63));
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "a short signature";
  std::remove((file + ".sig").c_str());
  EXPECT_EQ(Tool({"verify", pubHex, file}), 1) << "no signature";
  EXPECT_EQ(Tool({"verify", "not-a-key", file}), 1);
  EXPECT_EQ(Tool({"frobnicate"}), 2);
  EXPECT_EQ(Tool({"sign", secret}), 2);
}

TEST(Signature, AcceptSignedFileKeepsOnlyValidFilesAndDeletesRejectedOnesWithTheirSignature) {
  test::TempDir dir;
  const KeyPair pair = GenerateKeyPair();
  const std::string keyHex = ToHex(pair.publicKey.data(), 32);
  struct Case {
    const char* name;
    bool writeSig;
    int flipFileByte;  // -1: none
    bool wrongKey;
    bool accepted;
  };
  const Case cases[] = {
      {"signed", true, -1, false, true},
      {"unsigned", false, -1, false, false},
      {"flipped byte", true, 5, false, false},
      {"other key", true, -1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("ps5x.new");
    std::string data = "new executable " + std::string(c.name);
    WriteFile(path, data);
    if (c.writeSig) WriteFile(path + ".sig", Sign(pair.seed, data));
    if (c.flipFileByte >= 0) {
      data[c.flipFileByte] ^= 0x20;
      WriteFile(path, data);
    }
    const std::string key = c.wrongKey ? ToHex(GenerateKeyPair().publicKey.data(), 32) : keyHex;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AcceptSignedFile(path, key, "test"), c.accepted);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Without a log sink the log is standard error itself: the line once.
    const size_t first = said.find("Update rejected (test): " + path);
    EXPECT_EQ(first != std::string::npos, !c.accepted) << said;
    if (first != std::string::npos) {
      EXPECT_EQ(said.find("Update rejected", first + 1), std::string::npos) << said;
    }
    EXPECT_EQ(Exists(path), c.accepted);
    EXPECT_EQ(Exists(path + ".sig"), c.accepted);
    std::remove(path.c_str());
    std::remove((path + ".sig").c_str());
  }
}

TEST(Signature, KeysParseOnlyAsSixtyFourHexDigits) {
  EXPECT_TRUE(ParsePublicKey(std::string(64, 'a')));
  EXPECT_TRUE(ParsePublicKey(" " + std::string(64, 'F') + "\r\n"));
  EXPECT_FALSE(ParsePublicKey(std::string(63, 'a')));
  EXPECT_FALSE(ParsePublicKey(std::string(65, 'a')));
  EXPECT_FALSE(ParsePublicKey(std::string(63, 'a') + "g"));
  EXPECT_EQ(CheckFileSignature("/nonexistent", "zz"), SignatureCheck::kBadKey);
}

}  // namespace
}  // namespace ps5x::signing

// LH5 against independent LHA implementations, both ways:
//  - streams made by an independent encoder (fixtures/*.lzh, see
//    fixtures/README.md) decode byte-exactly with our decoder;
//  - our streams (from either match finder), wrapped in a level-0 .lzh
//    file, pass the integrity test of and extract byte-exactly with Debian's
//    lhasa (./dev installs it; see support/required_tool.h when it is missing).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "archive/coder.h"
#include "support/required_tool.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

namespace fs = std::filesystem;
using testing::Compress;
using testing::Expand;

uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return v;
}

// CRC-16 as .lzh headers carry it (reflected polynomial 0xA001, start 0).
uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// One -lh5- member of an .lzh file (header level 0 or 2).
struct LzhMember {
  std::string method;
  std::string stream;
  uint32_t original_size = 0;
  uint16_t crc = 0;
};

LzhMember FirstMember(const std::string& lzh) {
  LzhMember m;
  if (lzh.size() < 24) return m;
  m.method = lzh.substr(2, 5);
  uint32_t packed = Get(lzh, 7, 4);
  m.original_size = Get(lzh, 11, 4);
  int level = uint8_t(lzh[20]);
  size_t data_at;
  if (level == 2) {
    data_at = Get(lzh, 0, 2);
    m.crc = uint16_t(Get(lzh, 21, 2));
  } else {
    data_at = size_t(uint8_t(lzh[0])) + 2;
    size_t name_len = uint8_t(lzh[21]);
    m.crc = uint16_t(Get(lzh, 22 + name_len, 2));
  }
  if (data_at + packed <= lzh.size()) m.stream = lzh.substr(data_at, packed);
  return m;
}

// A level-0 .lzh file holding one -lh5- member.
std::string MakeLzh(const std::string& name, std::string_view original, const std::string& stream) {
  std::string h = "-lh5-";
  auto put = [&h](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h.push_back(char(v >> (8 * i)));
  };
  put(uint32_t(stream.size()), 4);
  put(uint32_t(original.size()), 4);
  put(0x5A8C0000, 4);  // a fixed MS-DOS time stamp
  h.push_back(0x20);   // attribute: archive
  h.push_back(0);      // header level 0
  h.push_back(char(name.size()));
  h += name;
  put(Crc16(original), 2);
  uint8_t sum = 0;
  for (unsigned char c : h) sum = uint8_t(sum + c);
  std::string file;
  file.push_back(char(h.size()));
  file.push_back(char(sum));
  return file + h + stream + std::string(1, '\0');
}

TEST(Lh5InteropTest, DecodesStreamsOfAnIndependentEncoder) {
  const fs::path dir = fs::path(PS5X_SOURCE_DIR) / "tests/archive/fixtures";
  const char* const kFiles[][2] = {{"text.lzh", "text.txt"}, {"mixed.lzh", "mixed.bin"}, {"runs.lzh", "runs.bin"}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f[0]);
    std::string original = testing::ReadFile(dir / f[1]);
    LzhMember m = FirstMember(testing::ReadFile(dir / f[0]));
    ASSERT_EQ(m.method, "-lh5-");
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(m.original_size, original.size());
    EXPECT_EQ(m.crc, Crc16(original));
    auto d = Expand(m.stream, kMethodLh5, int32_t(m.original_size));
    EXPECT_TRUE(d.out == original);
  }
}

std::string LhasaBinary() {
  for (const char* p : {"/usr/bin/lhasa", "/usr/local/bin/lhasa"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(Lh5InteropTest, OurStreamsExtractWithLhasa) {
  const std::string lhasa = LhasaBinary();
  PS5X_NEED_TOOL(!lhasa.empty(), "lhasa");
  struct Case {
    const char* name;
    std::string data;
    Lh5MatchFinder finder = Lh5MatchFinder::kHashChains;
  };
  const Case cases[] = {
      {"one.bin", "x"},
      {"text.txt", testing::TextBytes(300000, 1)},  // several blocks
      {"runs.bin", testing::RunBytes(50000, 2)},
      {"window.bin", testing::TextBytes(8192, 3)},
      {"slide.bin", testing::TextBytes(16385, 4)},
      {"noise.bin", testing::RandomBytes(60000, 5) + std::string(20000, 'z')},
      {"trie.txt", testing::TextBytes(300000, 6) + testing::RunBytes(20000, 6), Lh5MatchFinder::kTrie},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = testing::CompressLoose(c.data, kMethodLh5, 0, c.finder).out;
    const std::string lzh = tmp.File("t.lzh");
    testing::WriteFile(lzh, MakeLzh(c.name, c.data, stream));
    // "t": test the member (it checks the CRC); "x": extract it.
    std::string cmd = "cd '" + tmp.path().string() + "' && '" + lhasa + "' tq t.lzh >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    cmd = "cd '" + tmp.path().string() + "' && '" + lhasa + "' xqf t.lzh >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(testing::ReadFile(tmp.path() / c.name) == c.data);
  }
}

TEST(Lh5InteropTest, LhasaRejectsACorruptedStreamSoTheCheckCanFail) {
  // Guards the test above: a wrapped stream with one flipped bit must not pass.
  const std::string lhasa = LhasaBinary();
  PS5X_NEED_TOOL(!lhasa.empty(), "lhasa");
  testing::TempDir tmp;
  std::string data = testing::TextBytes(20000, 7);
  std::string stream = Compress(data, kMethodLh5).out;
  stream[stream.size() / 2] = char(stream[stream.size() / 2] ^ 0x10);
  testing::WriteFile(tmp.File("t.lzh"), MakeLzh("bad.txt", data, stream));
  std::string cmd = "cd '" + tmp.path().string() + "' && '" + lhasa + "' tq t.lzh >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace ps5x::archive

// Damaged input through every decoder and the container: random, bit-flipped
// and truncated data must end in one of the archive errors, never in a crash,
// a hang or an access outside a buffer (this suite runs under ASan/UBSan).
// Deterministic seeds and bounded counts.
#include <random>

#include <gtest/gtest.h>

#include "archive/compress.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::Compress;
using testing::Expand;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs a decoder on damaged data: it may succeed (with wrong bytes) or raise
// an archive error; anything else fails the test.
void ExpandDamaged(const std::string& data, int method, int32_t size) {
  try {
    auto r = Expand(data, method, size);
    // The dictionary decoders stop at the size (a match is copied whole, so
    // up to 255 bytes past it); RLE decodes its whole input.
    if (method != kMethodRle) {
      EXPECT_LE(r.out.size(), size_t(size) + 255);
    }
  } catch (const ECompressError&) {
  }
}

TEST(FuzzTest, DecodersSurviveDamagedStreams) {
  std::mt19937 rng(20261213);
  const std::string samples[] = {testing::TextBytes(6000, 1), testing::RunBytes(6000, 2),
                                 testing::RandomBytes(3000, 3) + testing::TextBytes(3000, 4)};
  for (int method : {kMethodRle, kMethodLzh, kMethodLh5}) {
    for (const std::string& sample : samples) {
      SCOPED_TRACE(::testing::Message() << "method " << method);
      const std::string good = testing::CompressLoose(sample, method).out;
      ASSERT_FALSE(good.empty());
      const int32_t size = int32_t(sample.size());
      for (int i = 0; i < 150; ++i) {
        std::string bad = good;
        switch (i % 5) {
          case 0:  // a few flipped bits
          case 1:
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
              size_t at = rng() % bad.size();
              bad[at] = char(bad[at] ^ (1 << (rng() % 8)));
            }
            break;
          case 2:  // cut short
            bad.resize(rng() % bad.size());
            break;
          case 3:  // random bytes
            bad = testing::RandomBytes(rng() % 2000, uint32_t(rng()));
            break;
          case 4:  // a sane stream asked for far more than it holds
            ExpandDamaged(bad, method, size * 50 + int32_t(rng() % 1000));
            continue;
        }
        ExpandDamaged(bad, method, size);
      }
    }
  }
}

TEST(FuzzTest, ArchiveOperationsSurviveDamagedFiles) {
  TempDir tmp;
  const std::string archive = tmp.File("f.pak");
  std::string good;
  {
    TCompress c(kProgramKey);
    c.AddStreamEntry(archive, testing::TextBytes(3000, 5), kMethodLh5, "a.html");
    c.AddStreamEntry(archive, testing::TextBytes(2000, 6), kMethodLzh, "b.html");
    c.AddStreamEntry(archive, testing::RunBytes(2000, 7), kMethodRle, "c.bin");
    TCompress plain(0);
    plain.AddStreamEntry(archive, testing::TextBytes(1500, 8), kMethodLh5, "d.html");
    plain.AddStreamEntry(archive, "stored bytes", kMethodStored, "e.txt");
    good = ReadFile(archive);
  }
  std::mt19937 rng(77);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good;
    switch (i % 4) {
      case 0:
      case 1:
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
          size_t at = rng() % bad.size();
          bad[at] = char(bad[at] ^ (1 << (rng() % 8)));
        }
        break;
      case 2: bad.resize(rng() % bad.size()); break;
      case 3: {  // a random 32-bit value somewhere in the headers' region
        size_t at = rng() % std::min<size_t>(bad.size() - 4, 120);
        for (int k = 0; k < 4; ++k) bad[at + size_t(k)] = char(rng());
        break;
      }
    }
    WriteFile(archive, bad);
    TCompress c(kProgramKey);
    try {
      for (const std::string& name : c.ListNames(archive)) {
        try {
          c.ExpandEntry(archive, name);
        } catch (const ECompressError&) {
        }
      }
      c.DeleteEntries(archive, {"b.html"});
      c.AddStreamEntry(archive, "new", kMethodLh5, "n");
      c.ListNames(archive);
    } catch (const ECompressError&) {
    }
  }
}

// The design's error for each kind of damage to one entry's data.
TEST(FuzzTest, DamagedEntriesGiveTheirError) {
  TempDir tmp;
  const std::string archive = tmp.File("e.pak");
  std::mt19937 rng(5);
  const std::string data = testing::TextBytes(20000, 9);
  for (int method : {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5}) {
    for (int32_t key : {0, kProgramKey}) {
      SCOPED_TRACE(::testing::Message() << "method " << method << " key " << key);
      std::filesystem::remove(archive);
      TCompress c(key);
      c.AddStreamEntry(archive, data, method, "x");
      const std::string good = ReadFile(archive);
      const size_t data_at = 21 + 25 + 1;
      const int32_t csize = c.ExpandEntry(archive, "x") == data ? int32_t(good.size() - data_at) : 0;
      ASSERT_GT(csize, 0);
      for (int i = 0; i < 12; ++i) {
        std::string bad = good;
        if (i % 2 == 0) {  // one flipped bit in the data
          size_t at = data_at + rng() % size_t(csize);
          bad[at] = char(bad[at] ^ (1 << (rng() % 8)));
        } else {  // the data cut short, the header saying so
          int32_t cut = int32_t(rng() % uint32_t(csize));
          bad.resize(data_at + size_t(cut));
          for (int k = 0; k < 4; ++k) bad[21 + 12 + size_t(k)] = char(uint32_t(cut) >> (8 * k));
        }
        WriteFile(archive, bad);
        try {
          c.ExpandEntry(archive, "x");
          ADD_FAILURE() << "damage " << i << " was not noticed";
        } catch (const EInvalidKey&) {
          EXPECT_NE(key, 0);
        } catch (const EBadChecksum&) {
          EXPECT_EQ(key, 0);
        } catch (const ELZHBadDecodeTable&) {
          EXPECT_EQ(key, 0);
          EXPECT_EQ(method, kMethodLh5);
        }
      }
      // The file itself cut short: the entry claims more data than there is.
      WriteFile(archive, good.substr(0, good.size() - 1));
      EXPECT_THROW(c.ExpandEntry(archive, "x"), EInvalidEntryHeader);
    }
  }
}

}  // namespace
}  // namespace ps5x::archive

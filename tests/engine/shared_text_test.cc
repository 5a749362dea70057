// SharedText on its own: parts that share their buffer and parts that do not,
// cuts at the ends, changes that must never reach another value sharing the
// buffer, and values shared between threads.
#include "engine/shared_text.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace ps5x::engine {
namespace {

constexpr size_t kOwned = SharedText::kOwnedLimit;

// A long text whose every position is told apart by its neighbours.
std::string Long(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(SharedText, LongPartsShareAndShortOrSmallPartsAreCopied) {
  const std::string bytes = Long(8000);
  const SharedText page(bytes);
  ASSERT_TRUE(page.IsShared());

  const SharedText half = page.Sub(4000);
  EXPECT_EQ(half, bytes.substr(4000));
  EXPECT_TRUE(half.SharesBufferWith(page));

  // A slice of a slice still refers to the first buffer, and reads its bytes.
  const SharedText inner = half.Sub(10, 2000);
  EXPECT_EQ(inner, bytes.substr(4010, 2000));
  EXPECT_TRUE(inner.SharesBufferWith(page));

  // Below an eighth of the buffer a part gets a buffer of its own, so that it
  // does not keep the page alive; short parts are plain strings.
  const SharedText small = page.Sub(100, 8000 / SharedText::kPinRatio - 1);
  EXPECT_EQ(small, bytes.substr(100, 999));
  EXPECT_TRUE(small.IsShared());
  EXPECT_FALSE(small.SharesBufferWith(page));
  const SharedText tiny = inner.Sub(0, kOwned);
  EXPECT_EQ(tiny, bytes.substr(4010, kOwned));
  EXPECT_FALSE(tiny.IsShared());
}

TEST(SharedText, CutsAtTheEndsAndPastThem) {
  for (const size_t n : {size_t(0), size_t(1), kOwned, kOwned + 1, size_t(5000)}) {
    const std::string bytes = Long(n);
    const SharedText t(bytes);
    SCOPED_TRACE(n);
    EXPECT_EQ(t.Sub(0), bytes);
    EXPECT_EQ(t.Sub(0, 0), "");
    EXPECT_EQ(t.Sub(n), "");
    EXPECT_EQ(t.Sub(n + 1), "");
    EXPECT_EQ(t.Sub(std::string::npos, 3), "");
    if (n > 0) {
      EXPECT_EQ(t.Sub(n - 1), bytes.substr(n - 1));
      EXPECT_EQ(t.Sub(1, n), bytes.substr(1));
    }
    // The 1-based cuts of the scripts agree with the platform's on both
    // forms, starts and counts at and beyond both ends included.
    for (const int64_t start : {int64_t(-3), int64_t(0), int64_t(1), int64_t(2), int64_t(n), int64_t(n) + 1})
      for (const int64_t count : {int64_t(-1), int64_t(0), int64_t(1), int64_t(n) - 1, int64_t(n), int64_t(n) + 5}) {
        EXPECT_EQ(Copy(t, start, count), platform::Copy(bytes, start, count)) << start << " " << count;
        EXPECT_EQ(CopyFrom(t, start), platform::CopyFrom(bytes, start)) << start;
      }
  }
}

TEST(SharedText, ChangingOneValueNeverChangesAnotherThatSharesItsBuffer) {
  const std::string bytes = Long(3000);
  SharedText a(bytes);
  SharedText b = a;            // the whole buffer, twice
  SharedText c = a.Sub(1000);  // its tail
  a.Append("xyz");
  EXPECT_EQ(a, bytes + "xyz");
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(c, bytes.substr(1000));

  // Once alone with its buffer a value grows in place; a copy taken after
  // that keeps the bytes it had.
  a.Append("1");
  SharedText d = a;
  a.Append("2");
  EXPECT_EQ(a, bytes + "xyz12");
  EXPECT_EQ(d, bytes + "xyz1");

  // A part that ends before the buffer does is never extended in place: the
  // bytes after it belong to other values.
  SharedText head = b.Sub(0, 2000);
  b = SharedText();  // head may now be the buffer's only value
  head.Append("!");
  EXPECT_EQ(head, bytes.substr(0, 2000) + "!");
  EXPECT_EQ(c, bytes.substr(1000));

  // Reassigning and moving leave the sharers alone too.
  SharedText e = c;
  c = SharedText("short");
  SharedText f = std::move(e);
  EXPECT_EQ(f, bytes.substr(1000));
  EXPECT_EQ(c, "short");
}

TEST(SharedText, AppendingItsOwnBytes) {
  for (const size_t n : {size_t(10), kOwned, size_t(2000)}) {
    const std::string bytes = Long(n);
    SharedText t(bytes);
    t.Append(t.View());  // x := x + x
    EXPECT_EQ(t, bytes + bytes);
    t.Append(t.View().substr(1, 5));
    EXPECT_EQ(t, bytes + bytes + bytes.substr(1, 5));
  }
}

TEST(SharedText, TakeGivesTheBytesAndLeavesTheValueEmpty) {
  const std::string bytes = Long(4000);
  SharedText whole(bytes), shared(bytes);
  SharedText other = shared;
  EXPECT_EQ(std::move(whole).Take(), bytes);
  EXPECT_EQ(whole, "");
  EXPECT_EQ(std::move(shared).Take(), bytes);
  EXPECT_EQ(other, bytes);
  SharedText part = other.Sub(3000);
  EXPECT_EQ(std::move(part).Take(), bytes.substr(3000));
}

// Random cuts, appends, copies and reassignments of a few values, each
// checked after every step against a plain std::string doing the same: no
// step may change any value but the one it works on.
TEST(SharedText, AgreesWithPlainStringsOnRandomSteps) {
  std::mt19937 random(22);
  auto below = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
  for (int round = 0; round < 300; ++round) {
    std::vector<SharedText> values(4);
    std::vector<std::string> plain(4);
    for (int step = 0; step < 60; ++step) {
      const size_t i = below(4), j = below(4);
      switch (random() % 6) {
        case 0: {  // a fresh text, long or short
          const std::string t = Long(below(3) == 0 ? below(40) : below(4000));
          values[i] = SharedText(t);
          plain[i] = t;
          break;
        }
        case 1: {  // a part of another value
          const size_t pos = below(plain[j].size() + 2), count = below(plain[j].size() + 2);
          values[i] = values[j].Sub(pos, count);
          plain[i] = pos >= plain[j].size() ? std::string() : plain[j].substr(pos, count);
          break;
        }
        case 2: {  // appended to, with its own bytes or another's
          const std::string more = plain[j].substr(0, below(plain[j].size() + 1));
          values[i].Append(values[j].View().substr(0, more.size()));
          plain[i] += more;
          break;
        }
        case 3:
          values[i] = values[j];
          plain[i] = plain[j];
          break;
        case 4: {
          SharedText moved = std::move(values[j]);
          values[j] = SharedText();
          values[i] = std::move(moved);
          const std::string was = plain[j];
          plain[j].clear();
          plain[i] = was;
          break;
        }
        default: values[i].Append("<" + std::to_string(step) + ">"); plain[i] += "<" + std::to_string(step) + ">";
      }
      for (size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(values[k].View(), plain[k]) << "round " << round << " step " << step << " value " << k;
    }
  }
}

// Copies of one long value on several threads at once, taking parts of it
// and appending to their own copies, while the first value grows and is
// replaced: every thread keeps seeing exactly the bytes it took.
TEST(SharedTextConcurrency, ThreadsCutAndGrowCopiesOfOneBuffer) {
  const std::string bytes = Long(50000);
  SharedText page(bytes);
  std::vector<SharedText> copies(4, page);
  std::vector<std::thread> threads;
  std::vector<int> wrong(copies.size(), 0);
  for (size_t t = 0; t < copies.size(); ++t) {
    threads.emplace_back([&, t] {
      SharedText mine = std::move(copies[t]);
      for (size_t k = 0; k < 200; ++k) {
        const size_t at = (k * 211 + t * 37) % 40000;
        const SharedText part = mine.Sub(at, 9000);
        if (part.View() != std::string_view(bytes).substr(at, 9000)) ++wrong[t];
        SharedText grown = part;
        grown.Append("#");
        if (grown.size() != 9001 || part.size() != 9000) ++wrong[t];
      }
      mine.Append("tail");
      if (mine.View() != bytes + "tail") ++wrong[t];
    });
  }
  for (int k = 0; k < 200; ++k) {
    page.Append("+");
    if (k % 50 == 49) page = SharedText(Long(50000));
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ps5x::engine

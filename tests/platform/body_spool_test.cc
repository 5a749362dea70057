// The body spool: a download written beside its target while it arrives, put
// in place only when its owner keeps it, and never left behind otherwise.
#include "platform/body_spool.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ps5x::platform {
namespace {

using test::ReadFile;

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = char('a' + i % 26);
  return body;
}

// Feeds the body in blocks of uneven size, as a download arrives.
void AddInBlocks(BodySpool& spool, const std::string& body) {
  for (size_t at = 0, block = 1000; at < body.size(); at += block, block = block * 3 % 70000 + 1)
    spool.Add(body.data() + at, std::min(block, body.size() - at));
}

TEST(BodySpool, CommitPutsTheWholeBodyInPlaceOfTheTarget) {
  test::TempDir dir;
  const std::string target = dir.File("page.html");
  std::ofstream(target) << "old";
  const std::string body = Body(3 << 20);  // several chunks of the writer's pool
  BodySpool spool(target);
  ASSERT_TRUE(spool.Ok());
  AddInBlocks(spool, body);
  size_t written = 0;
  ASSERT_TRUE(spool.Finish(written));
  EXPECT_EQ(written, body.size());
  ASSERT_TRUE(spool.Commit());
  EXPECT_EQ(ReadFile(target), body);
  EXPECT_FALSE(std::filesystem::exists(spool.TempPath()));
}

TEST(BodySpool, ASpoolDroppedWithoutCommitLeavesNoFileAndTheTargetAsItWas) {
  test::TempDir dir;
  const std::string target = dir.File("page.html");
  std::ofstream(target) << "old";
  for (bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "not finished");
    std::string temp;
    const std::string body = Body(2 << 20);  // the spool writes from it: it outlives the spool
    {
      BodySpool spool(target);
      ASSERT_TRUE(spool.Ok());
      temp = spool.TempPath();
      AddInBlocks(spool, body);
      size_t written = 0;
      if (finished) {
        ASSERT_TRUE(spool.Finish(written));
      }
      EXPECT_TRUE(std::filesystem::exists(temp));
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(ReadFile(target), "old");
  }
}

TEST(BodySpool, AFolderThatCannotBeWrittenGivesNoSpool) {
  BodySpool spool("/nonexistent-folder-for-ps5x/x.html");
  EXPECT_FALSE(spool.Ok());
  size_t written = 0;
  EXPECT_FALSE(spool.Finish(written));
  EXPECT_FALSE(spool.Commit());
}

// The file system refuses the file part of the way (a file size limit, as a
// full disk would): Finish reports it, what was written is removed, and the
// target is untouched. Run in a child process, whose limit is its own.
TEST(BodySpoolDeathTest, AWriteThatFailsMidwayIsReportedAndLeavesNoFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::string target = dir.File("big.bin");
  std::ofstream(target) << "old";
  auto child = [&] {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string body = Body(6 << 20);
    std::string temp;
    bool reported = false;
    {
      BodySpool spool(target);
      if (!spool.Ok()) std::_Exit(10);
      temp = spool.TempPath();
      AddInBlocks(spool, body);
      size_t written = 0;
      reported = !spool.Finish(written) && written < body.size();
    }
    const bool gone = !std::filesystem::exists(temp);
    const bool targetKept = ReadFile(target) == "old";
    std::_Exit(reported && gone && targetKept ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ps5x::platform

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/compress.h"
#include "engine/machine_repository.h"
#include "engine_fixtures.h"
#include "platform/log.h"

namespace ps5x::engine {
namespace {

using testing::TempFolder;

class Resources : public ::testing::Test {
 protected:
  TempFolder folder;
  const std::string testing_text_ = std::string(500, 'x') + "text of a second page" + std::string(300, 'y');
  std::unique_ptr<TMachineRepository> repo;
  void Open() { repo = std::make_unique<TMachineRepository>(folder.path()); }
  std::string Load(const std::string& relative) { return repo->LoadStream(folder.path() + relative); }
  // Changes an entry behind the repository's back, to see whether a load
  // comes from the cache or from the archive.
  void ReplaceOnDisk(const std::string& archive, const std::string& name, const std::string& content) {
    folder.AddEntries(archive, {{name, content}});
  }
};

TEST_F(Resources, LettersCaseAndSlashFormsReachOneEntryAndOneCacheItem) {
  folder.AddEntries("html.pak", {{"a.htm", "page A"}});
  Open();
  EXPECT_EQ(Load("html\\A.HTM"), "page A");
  ReplaceOnDisk("html.pak", "a.htm", "changed");
  EXPECT_EQ(Load("HTML/a.htm"), "page A");  // same cache item
  EXPECT_EQ(Load("html/a.htm"), "page A");
  EXPECT_EQ(Load("html\\missing.htm"), "");
  EXPECT_EQ(Load("nofolder\\a.htm"), "");
}

// What the program stores is the user's (user.pak also holds the page
// token): a new archive is made 0600, through a new entry or a replaced one,
// and an older archive open to others is narrowed at its next store.
TEST_F(Resources, StoredArchivesAreForTheUsersEyesOnly) {
  Open();
  const auto mode = [&](const std::string& name) {
    struct stat st {};
    ::stat((folder.path() + name).c_str(), &st);
    return st.st_mode & 07777;
  };
  repo->SaveText("token=1", folder.path() + "user\\token");
  EXPECT_EQ(mode("user.pak"), 0600u);
  repo->SaveText("token=2", folder.path() + "user\\token");  // replaces the entry: a rewritten archive
  EXPECT_EQ(mode("user.pak"), 0600u);
  EXPECT_EQ(Load("user\\token"), "token=2\r\n");
  folder.AddEntries("old.pak", {{"a", "1"}});
  ::chmod((folder.path() + "old.pak").c_str(), 0644);
  repo->SaveText("b", folder.path() + "old\\b");  // a new entry appended
  EXPECT_EQ(mode("old.pak"), 0600u);
}

TEST_F(Resources, CacheOffReadsTheArchiveEveryTime) {
  folder.AddEntries("html.pak", {{"a.htm", "one"}});
  folder.WriteFile("cache.off", "");
  Open();
  EXPECT_FALSE(repo->CacheEnabled());
  EXPECT_EQ(Load("html/a.htm"), "one");
  ReplaceOnDisk("html.pak", "a.htm", "two");
  EXPECT_EQ(Load("html/a.htm"), "two");
}

TEST_F(Resources, AResourceOverTheCacheLimitIsCachedAndDroppedAtOnce) {
  const std::string big(1'200'000, 'b');
  folder.AddEntries("data.pak", {{"big.bin", big}, {"small.txt", "small"}});
  Open();
  EXPECT_EQ(Load("data/big.bin").size(), big.size());
  EXPECT_EQ(Load("data/small.txt"), "small");
  ReplaceOnDisk("data.pak", "big.bin", "now small");
  ReplaceOnDisk("data.pak", "small.txt", "changed");
  EXPECT_EQ(Load("data/big.bin"), "now small");  // was dropped at once
  EXPECT_EQ(Load("data/small.txt"), "small");    // still cached
}

TEST_F(Resources, OldestItemsLeaveFirst) {
  const std::string part(400'000, 'p');
  folder.AddEntries("d.pak", {{"1", part + "1"}, {"2", part + "2"}, {"3", part + "3"}});
  Open();
  Load("d/1");
  Load("d/2");
  Load("d/3");  // 1.2 MB: the first item goes
  ReplaceOnDisk("d.pak", "1", "new 1");
  ReplaceOnDisk("d.pak", "3", "new 3");
  EXPECT_EQ(Load("d/1"), "new 1");
  EXPECT_EQ(Load("d/3").back(), '3');
}

TEST_F(Resources, StoringACachedResourceUpdatesTheCacheAndTheArchive) {
  folder.AddEntries("html.pak", {{"a.htm", "old"}});
  Open();
  EXPECT_EQ(Load("html/a.htm"), "old");
  repo->SaveText("line1\nline2", folder.path() + "HTML\\A.htm");
  EXPECT_EQ(Load("html/a.htm"), "line1\r\nline2\r\n");
  archive::TCompress c(archive::kProgramKey);
  EXPECT_EQ(c.ExpandEntry(folder.path() + "html.pak", "a.htm"), "line1\r\nline2\r\n");
  EXPECT_EQ(c.ListNames(folder.path() + "html.pak").size(), 1u);  // replaced, not added twice
  repo->SaveText("fresh", folder.path() + "new/b.txt");
  EXPECT_EQ(repo->LoadText(folder.path() + "new/b.txt"), "fresh");
  EXPECT_EQ(repo->ListArchive(folder.path() + "new.pak"), (std::vector<std::string>{"b.txt"}));
}

// CachedStream answers what the cache holds and nothing else: never reads an
// archive, follows stores, spells paths as LoadStream does.
TEST_F(Resources, CachedStreamAnswersOnlyWhatTheCacheHolds) {
  folder.AddEntries("html.pak", {{"a.css", "old"}});
  Open();
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/a.css"), std::nullopt);  // not loaded yet
  EXPECT_EQ(Load("html/a.css"), "old");
  ReplaceOnDisk("html.pak", "a.css", "behind its back");
  EXPECT_EQ(repo->CachedStream(folder.path() + "HTML\\A.CSS"), "old");
  repo->SaveStream("stored", folder.path() + "html/a.css");
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/a.css"), "stored");
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/x/../a.css"), std::nullopt);
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/missing.css"), std::nullopt);
  Load("html/missing.css");  // nothing to cache
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/missing.css"), std::nullopt);
  repo->Reset();
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/a.css"), std::nullopt);

  folder.WriteFile("cache.off", "");
  Open();
  EXPECT_EQ(Load("html/a.css"), "stored");
  EXPECT_EQ(repo->CachedStream(folder.path() + "html/a.css"), std::nullopt);
}

// Readers of the cache on other threads while this one loads (evicting
// items: each is 400 KB) and stores: every read answers one of the versions
// that were in the cache, or nothing.
TEST(ResourcesConcurrency, CacheReadersSeeWholeVersionsWhileLoadsAndStoresGoOn) {
  TempFolder folder;
  const std::string part(400'000, 'p');
  folder.AddEntries("d.pak", {{"1", part + "1"}, {"2", part + "2"}, {"3", part + "3"}});
  TMachineRepository repo(folder.path());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const std::optional<std::string> v = repo.CachedStream(folder.path() + "d/1");
        if (!v) continue;
        if (*v != part + "1" && *v != "stored") ++bad;
      }
    });
  for (int i = 0; i < 40; ++i) {
    repo.LoadStream(folder.path() + "d/" + std::to_string(1 + i % 3));
    if (i % 10 == 9) repo.SaveStream("stored", folder.path() + "d/1");
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Resources, PendingNewArchiveReplacesTheOldOneAtTheFirstLoad) {
  folder.AddEntries("html.pak", {{"a.htm", "old archive"}});
  folder.AddEntries("html.pak.bak", {{"a.htm", "older backup"}});
  folder.AddEntries("html.pak.new", {{"a.htm", "new archive"}});
  Open();
  repo->SetReplacementCheck([](const std::string&) { return true; });
  EXPECT_EQ(Load("html/a.htm"), "new archive");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "html.pak.new"));
  archive::TCompress c(archive::kProgramKey);
  EXPECT_EQ(c.ExpandEntry(folder.path() + "html.pak.bak", "a.htm"), "old archive");
}

// Installed, the program's folder is the user's and the shipped archives lie
// read-only in a second folder: reads fall back to them, every write and
// every update lands in the user's folder, and the shipped files never change.
TEST_F(Resources, TheUsersFolderWinsOverTheShippedFolderWhichIsNeverWritten) {
  for (const char* d : {"shipped", "user"}) std::filesystem::create_directories(folder.path() + d);
  folder.AddEntries("shipped/html.pak", {{"a.htm", "shipped A"}, {"b.htm", "shipped B"}});
  folder.AddEntries("shipped/ws.pak", {{"update.ws", "shipped script"}});
  const std::string shippedHtml = folder.ReadFile("shipped/html.pak");
  const std::string user = folder.path() + "user/";
  auto open = [&] {
    auto r = std::make_unique<TMachineRepository>(user);
    r->SetShippedFolder(folder.path() + "shipped");
    r->SetReplacementCheck([](const std::string&) { return true; });
    return r;
  };

  // A fresh user reads the shipped content, with no copy made.
  auto r = open();
  EXPECT_EQ(r->LoadText(user + "html/a.htm"), "shipped A");
  EXPECT_EQ(r->ListArchive(user + "html.pak"), (std::vector<std::string>{"a.htm", "b.htm"}));
  EXPECT_TRUE(r->ProgramFileExists(user + "html.pak"));
  EXPECT_FALSE(r->ProgramFileExists(user + "images.pak"));
  EXPECT_FALSE(r->ProgramFileExists(user + "x/../html.pak"));  // no twin by climbing
  EXPECT_FALSE(std::filesystem::exists(user + "html.pak"));

  // A store starts from a copy of the shipped archive: the other entries stay.
  r->SaveText("mine", user + "html/a.htm");
  r = open();
  EXPECT_EQ(r->LoadText(user + "html/a.htm"), "mine");
  EXPECT_EQ(r->LoadText(user + "html/b.htm"), "shipped B");

  // An update waiting in the user's folder replaces the archive there, also
  // when only the shipped folder held one.
  folder.AddEntries("user/ws.pak.new", {{"update.ws", "updated script"}});
  EXPECT_EQ(r->LoadText(user + "ws/update.ws"), "updated script");
  EXPECT_FALSE(std::filesystem::exists(user + "ws.pak.new"));
  EXPECT_EQ(folder.ReadFile("shipped/html.pak"), shippedHtml);
  archive::TCompress c(archive::kProgramKey);
  EXPECT_EQ(c.ExpandEntry(folder.path() + "shipped/ws.pak", "update.ws"), "shipped script");

  // Without a shipped folder the program's folder is the only one.
  r = std::make_unique<TMachineRepository>(folder.path() + "empty/");
  EXPECT_EQ(r->LoadText(folder.path() + "empty/html/b.htm"), "");
  EXPECT_FALSE(r->ProgramFileExists(folder.path() + "empty/html.pak"));
}

// A waiting archive replaces the old one only when it scans whole and the
// replacement check accepts it (none wired: refused); otherwise it goes, with
// its ".sig".
TEST_F(Resources, ABadWaitingArchiveNeverReplacesAGoodOne) {
  struct Case {
    const char* what;
    int cut;      // bytes cut off the end of the waiting archive
    int32_t key;  // key the waiting archive was written with
    int check;    // 0: none, 1: accepts, 2: refuses, 3: throws
    bool replaced;
  };
  const Case cases[] = {
      {"intact, no check wired: refused", 0, archive::kProgramKey, 0, false},
      {"intact, check accepts", 0, archive::kProgramKey, 1, true},
      {"intact, check refuses", 0, archive::kProgramKey, 2, false},
      {"intact, check throws", 0, archive::kProgramKey, 3, false},
      {"one byte short", 1, archive::kProgramKey, 1, false},
      {"cut inside the last entry's header", 30, archive::kProgramKey, 1, false},
      {"written with another key", 0, 12345, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder f;
    f.AddEntries("html.pak", {{"a.htm", "old archive"}});
    f.AddEntries("html.pak.new", {{"a.htm", "new archive"}, {"b.htm", std::string(3000, 'b') + "end"}}, c.key);
    std::string waiting = f.ReadFile("html.pak.new");
    f.WriteFile("html.pak.new", waiting.substr(0, waiting.size() - size_t(c.cut)));
    f.WriteFile("html.pak.new.sig", "signature");
    std::vector<std::string> logged;
    std::mutex m;
    platform::SetLogSink([&](std::string_view line) {
      std::lock_guard lock(m);
      logged.emplace_back(line);
    });
    TMachineRepository repo(f.path());
    std::vector<std::string> asked;
    if (c.check != 0) {
      repo.SetReplacementCheck([&](const std::string& file) {
        asked.push_back(file);
        if (c.check == 3) throw std::runtime_error("broken check");
        return c.check == 1;
      });
    }
    const std::string got = repo.LoadStream(f.path() + "html/a.htm");
    platform::SetLogSink(nullptr);
    EXPECT_EQ(got, c.replaced ? "new archive" : "old archive");
    EXPECT_FALSE(std::filesystem::exists(f.path() + "html.pak.new"));
    EXPECT_FALSE(std::filesystem::exists(f.path() + "html.pak.new.sig"));
    EXPECT_EQ(std::filesystem::exists(f.path() + "html.pak.bak"), c.replaced);
    // The check sees only archives that scanned whole, by their native path.
    const bool whole = c.cut == 0 && c.key == archive::kProgramKey;
    EXPECT_EQ(asked, (c.check != 0 && whole ? std::vector<std::string>{f.path() + "html.pak.new"}
                                            : std::vector<std::string>{}));
    if (!c.replaced) {
      ASSERT_FALSE(logged.empty());
      EXPECT_NE(logged.back().find("html.pak.new"), std::string::npos) << logged.back();
    }
  }
}

// Damage the archive component reports reaches the log: a cut tail (the
// entries before it still load), a TotalSize that does not fit, a bomb; and
// a store into a damaged archive cuts the tail off and keeps the rest.
TEST_F(Resources, ArchiveDamageIsLoggedAndHidesOnlyWhatItDamaged) {
  struct Case {
    const char* what;
    std::string second;  // name of the entry after "a.htm"
    std::function<void(std::string&)> damage;
    std::string want_a;    // what html/a.htm loads as
    std::string want_log;  // a logged line starts with this
  };
  auto put32 = [](std::string& f, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = char(uint32_t(v) >> (8 * i));
  };
  const Case cases[] = {
      {"the last entry cut short", "b.htm", [](std::string& f) { f.resize(f.size() - 3); }, "page A",
       folder.path() + "html.pak: entry data cut short"},
      {"TotalSize 0", "b.htm", [&](std::string& f) { put32(f, 8, 0); }, "", "UnPackStream Error: "},
      {"a bomb: the second entry of the name claims 256 MiB", "A.HTM",
       [&](std::string& f) {
         put32(f, 8, archive::kMaxEntrySize + 6);
         put32(f, f.find("A.HTM") - 25 + 8, archive::kMaxEntrySize);
       },
       "", "UnPackStream Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(folder.path() + "html.pak");
    folder.AddEntries("html.pak", {{"a.htm", "page A"}});
    archive::TCompress(archive::kProgramKey)
        .AddStreamEntry(folder.path() + "html.pak", testing_text_, archive::kMethodLh5, c.second);
    std::string f = folder.ReadFile("html.pak");
    ASSERT_NE(f.find(c.second), std::string::npos);
    c.damage(f);
    folder.WriteFile("html.pak", f);
    std::vector<std::string> logged;
    std::mutex m;
    platform::SetLogSink([&](std::string_view line) {
      std::lock_guard lock(m);
      logged.emplace_back(line);
    });
    Open();
    EXPECT_EQ(Load("html/a.htm"), c.want_a);
    platform::SetLogSink(nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with(c.want_log)) << logged[0];
  }
  // A store into the archive with the cut tail: the tail goes (logged), the
  // intact entry stays and the new one is there.
  std::string f = folder.ReadFile("html.pak");
  std::filesystem::remove(folder.path() + "html.pak");
  folder.AddEntries("html.pak", {{"a.htm", "page A"}, {"b.htm", testing_text_}});
  f = folder.ReadFile("html.pak");
  folder.WriteFile("html.pak", f.substr(0, f.size() - 3));
  std::vector<std::string> logged;
  platform::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Open();
  repo->SaveText("fresh", folder.path() + "html/c.htm");
  platform::SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("Cut off before writing: ")) << logged[0];
  EXPECT_EQ(repo->ListArchive(folder.path() + "html.pak"), (std::vector<std::string>{"a.htm", "c.htm"}));
  EXPECT_EQ(Load("html/a.htm"), "page A");
  for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
    if (e.path().filename().string().starts_with("html.pak.damaged-")) std::filesystem::remove(e.path());
  }
}

TEST_F(Resources, DamagedArchiveIsReportedAndReadsEmpty) {
  folder.WriteFile("html.pak", std::string("NOTANARCHIVE") + std::string(60, 'x'));
  folder.AddEntries("ws.pak", {{"s.ws", "secret"}}, /*key=*/12345);
  std::vector<std::string> logged;
  std::mutex m;
  platform::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(m);
    logged.emplace_back(line);
  });
  Open();
  EXPECT_EQ(Load("html/a.htm"), "");
  EXPECT_EQ(repo->LoadText(folder.path() + "ws/s.ws"), "");  // written with another key
  platform::SetLogSink(nullptr);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("UnPackStream Error: ")) << logged[0];
  EXPECT_NE(logged[0].find("a.htm"), std::string::npos);
}

TEST_F(Resources, PathsClimbingOutOfTheFolderAreRefused) {
  TempFolder outside;
  outside.AddEntries("x.pak", {{"y", "outside"}});
  Open();
  const std::string rel = "html/../../" + std::filesystem::path(outside.path()).parent_path().filename().string();
  EXPECT_EQ(repo->LoadStream(folder.path() + rel + "/x/y"), "");
  repo->SaveText("z", folder.path() + rel + "/x/z");
  archive::TCompress c(archive::kProgramKey);
  EXPECT_EQ(c.ListNames(outside.path() + "x.pak"), (std::vector<std::string>{"y"}));
}

TEST_F(Resources, VariableFilesRoundTripLineBreaksAndAppendMarkers) {
  Open();
  repo->SetVariable(3, -1, "job.title", "A\r\nB");
  repo->SetVariable(3, -1, "job.list[1]", "second");
  repo->SetVariable(3, -1, "other", "x");
  repo->SaveVariables(3, "job", folder.path() + "res/vars");
  EXPECT_EQ(repo->LoadText(folder.path() + "res/vars"),
            "job.list[1]=second\r\njob.title=A\xB6\xB6"
            "B");
  repo->LoadVariables(9, folder.path() + "res/vars");
  EXPECT_EQ(repo->Evaluate(9, -1, "job.title"), "A\r\nB");
  EXPECT_EQ(repo->Evaluate(9, -1, "job.list.Count"), "2");

  folder.AddEntries("res.pak", {{"more",
                                 "jobs[+].title=A\xB6\xB6"
                                 "B\r\njobs[+].title=C\r\njobs[\"].city=Bern\r\n"
                                 "hello=1\r\nlist.Count=3\r\n=skipped\r\nno equals\r\n"}});
  Open();
  repo->LoadVariables(4, folder.path() + "res/more");
  EXPECT_EQ(repo->Evaluate(4, -1, "jobs.Count"), "2");
  EXPECT_EQ(repo->Evaluate(4, -1, "jobs[0].title"), "A\r\nB");
  EXPECT_EQ(repo->Evaluate(4, -1, "jobs[1].city"), "Bern");
  EXPECT_EQ(repo->Evaluate(4, -1, "hello"), "1");
  EXPECT_EQ(repo->DumpVariables(4, "list", false), "");
  repo->LoadVariables(4, folder.path() + "res/missing");  // sets nothing, no failure
}

// A value's line breaks of every kind, and the byte that stores them, come
// back from a variable file unchanged, and no value begins a line of its own:
// a row marker ending in a line feed and "Http.Filename=html.pak" once set the
// download target of the next search that loaded the file.
TEST_F(Resources, VariableFileValuesNeverBeginALineAndComeBackUnchanged) {
  const std::vector<std::string> values = {
      "<tr>\nHttp.Filename=html.pak",  // the injection
      "a\rb",
      "a\r\nb",
      "\n\n\r\r\n\r",
      "\n",
      "\r",
      "x\n\r",
      "\xB6",
      "a\xB6\xB6"
      "b",
      "\xB6\n",
      "\xB6\r\n",
      "\xB6\xA6",
      "\xB6\xAC\xB6\xA4",
      "\xB6\xB6\xB6",
      "multi\xB6value",
      "end\xB6",
  };
  Open();
  for (size_t i = 0; i < values.size(); ++i) repo->SetVariable(3, -1, "v[" + std::to_string(i) + "]", values[i]);
  repo->SaveVariables(3, "v", folder.path() + "user/vars");
  const std::vector<std::string> lines = repo->LoadStrings(folder.path() + "user/vars");
  ASSERT_EQ(lines.size(), values.size());
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("v[")) << line;
  repo->LoadVariables(9, folder.path() + "user/vars");
  EXPECT_EQ(repo->Evaluate(9, -1, "http.filename"), "");
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(repo->GetVariable(9, -1, "v[" + std::to_string(i) + "]"), values[i]) << "value " << i;
  // A value without line breaks is written as it always was.
  EXPECT_EQ(lines[14], "v[14]=multi\xB6value");
}

// Files written before lone line breaks were stored read as they always did,
// and a variable whose name would break its line is not written at all.
TEST_F(Resources, OldVariableFilesStillLoadAndUnstorableNamesAreLeftOut) {
  folder.AddEntries("res.pak", {{"old",
                                 "a=x\xB6\xB6y\xB6\xB6\xB6z\r\nb=1\xB6"
                                 "7\r\n"}});
  Open();
  repo->LoadVariables(4, folder.path() + "res/old");
  EXPECT_EQ(repo->Evaluate(4, -1, "a"), "x\r\ny\r\n\xB6z");
  EXPECT_EQ(repo->Evaluate(4, -1, "b"),
            "1\xB6"
            "7");

  repo->SetVariable(5, -1, "EVAL(\"s.x\"+\"\n\"+\"http.filename\")", "html.pak");
  repo->SetVariable(5, -1, "EVAL(\"s.y=z\")", "1");
  repo->SetVariable(5, -1, "s.ok", "2");
  EXPECT_EQ(repo->DumpVariables(5, "s", true), "s.ok=2\r\n");
}

}  // namespace
}  // namespace ps5x::engine

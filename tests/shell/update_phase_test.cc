#include "shell/update_phase.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "shell/executable_swap.h"
#include "shell/seams.h"
#include "shell/update_signatures.h"
#include "signing/signature.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace ps5x::shell {
namespace {

using test::ReadFile;
using test::WriteFile;

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The display as the user sees it: every change while it is shown.
struct Frame {
  std::string label, pc;
  bool operator==(const Frame&) const = default;
};
class RecordingProgress : public dialogs::ProgressDisplay {
 public:
  std::vector<Frame>* frames;
  std::function<void(const std::string&)> onLabel;
  void Show() override {
    if (!visible_) ++*shows;
    visible_ = true;
    Record();
  }
  // Every event sets the label, then the percentage: what the user sees is
  // the pair after the percentage.
  void SetLabel(std::string_view l) override {
    label_ = l;
    if (onLabel) onLabel(label_);
  }
  void SetPercent(std::string_view pc, int bar) override {
    pc_ = pc;
    EXPECT_EQ(bar, platform::ToInteger(pc.empty() ? "0" : pc.substr(0, pc.size() - 1), -1));
    Record();
  }
  void Close() override { visible_ = false; }
  bool Visible() const override { return visible_; }
  int* shows;

 private:
  void Record() {
    if (visible_ && (frames->empty() || !(frames->back() == Frame{label_, pc_}))) frames->push_back({label_, pc_});
  }
  std::string label_, pc_;
  bool visible_ = false;
};
class RecordingDialogs : public dialogs::Dialogs {
 public:
  std::vector<Frame> frames;
  RecordingProgress* progress = nullptr;  // while the phase lives
  int shows = 0;
  FrontEnd Kind() const override { return FrontEnd::kNone; }
  void Message(dialogs::MessageKind, std::string_view) override {}
  bool Confirm(std::string_view) override { return false; }
  std::unique_ptr<dialogs::ProgressDisplay> Progress(std::string_view caption) override {
    EXPECT_EQ(caption, "Automatic Update");
    auto p = std::make_unique<RecordingProgress>();
    p->frames = &frames;
    p->shows = &shows;
    progress = p.get();
    return p;
  }
  dialogs::FormAnswer ShowForm(const dialogs::Form&) override { return {}; }
  std::optional<std::string> ChooseFile(std::string_view) override { return std::nullopt; }
  void ShowText(std::string_view, std::string_view) override {}
};

// A real archive of the html folder holding one page and its build number.
std::string HtmlArchive(const std::string& page, const std::string& build) {
  test::TempDir dir;
  engine::TMachineRepository repo(dir.Path() + "/");
  repo.SaveText(page, dir.Path() + "/html\\page.html");
  repo.SaveText(build, dir.Path() + "/html\\build");
  return ReadFile(dir.File("html.pak"));
}

// The signature file of bytes published as name, version.
std::string SignedAs(const signing::KeyPair& key, const std::string& name, const std::string& version,
                     const std::string& bytes) {
  return signing::SignManifest(key.seed, {name, version, signing::Sha256Hex(bytes)});
}

// A page that does not compress much, so its archive arrives in blocks.
std::string NoisyPage(const std::string& head) {
  std::string page = head;
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    page += static_cast<char>('a' + (x >> 16) % 26);
    if (i % 100 == 99) page += "\r\n";
  }
  return page;
}

// Serves a body in pieces, with or without its length.
test::HttpHandler Blocks(std::string body, bool withLength) {
  return [body, withLength](test::HttpExchange& x) {
    test::HeaderList h;
    if (withLength) h.push_back({"Content-Length", std::to_string(body.size())});
    x.SendHead(200, "OK", h);
    for (size_t at = 0; at < body.size(); at += 16384) {
      x.Send(std::string_view(body).substr(at, 16384));
      x.Pause(30ms);
    }
  };
}

class UpdatePhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainThread();
    key_ = signing::GenerateKeyPair();
    keyHex_ = signing::ToHex(key_.publicKey.data(), 32);
    folder_ = dir_.Path() + "/";
    machine_ = std::make_unique<engine::TPellarMachine>(folder_);
    machine_->Repository().SaveText(ReadFile(PS5X_SOURCE_DIR "/tests/shell/fixtures/update_test.ws"),
                                    folder_ + "ws\\update.ws");
    machine_->Repository().SetReplacementCheck(ArchiveSignatureCheck(keyHex_));
    newArchive_ = HtmlArchive(NoisyPage("new page"), "3");
    server_.Route("/update/remote.txt", test::Reply(200, "OK", "remote.version=2.12\r\n"));
    server_.Route("/update/html.pak", Blocks(newArchive_, true));
    server_.Route("/update/html.pak.sig", test::Reply(200, "OK", SignedAs(key_, "html.pak", "3", newArchive_)));
    // The label of a download is chosen when the main thread's event timer
    // takes the machine's "HttpGet", by whether the file is there yet; the
    // body is held back until that label is up (30 s at most, the bound of
    // the whole update), so a fast download cannot finish first and turn
    // "Downloading" into "Updating".
    server_.Route("/update/stream.bin",
                  [gate = streamLabelShown_, send = Blocks(std::string(50000, 's'), false)](test::HttpExchange& x) {
                    for (int i = 0; i < 3000 && !gate->load() && x.Pause(10ms); ++i) {
                    }
                    send(x);
                  });
  }

  // Runs the update phase until its display has closed (bounded).
  void RunUpdate() {
    platform::Timer eventTimer({}, 200);
    bool closed = false;
    UpdatePhase phase(
        *machine_, eventTimer, dialogs_.Progress(kUpdateCaption), folder_,
        [this](std::string_view l) { log_.emplace_back(l); }, [&] { closed = true; });
    phase.EndPauseMs = 50;
    dialogs_.progress->onLabel = [this](const std::string& label) {
      if (label.ends_with("stream.bin")) *streamLabelShown_ = true;
      if (onLabel_) onLabel_(label);
    };
    phase.Start({}, server_.Url("/update/"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!closed && std::chrono::steady_clock::now() < deadline)
      platform::MessageQueue::Current().WaitAndProcess(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(closed);
    // The tick's last step enables EventTimer again; StartTimerTimer gives it
    // its next handler a second later.
    EXPECT_TRUE(eventTimer.Enabled());
    eventTimer.SetEnabled(false);
    failed_ = phase.UpdateFailed;
    EXPECT_FALSE(dialogs_.progress->Visible());
    for (int i = 0; i < 50 && !machine_->Idle(); ++i)
      platform::MessageQueue::Current().WaitAndProcess(std::chrono::steady_clock::now() + 50ms);
  }

  // The labels in order, each once.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const Frame& f : dialogs_.frames)
      if (out.empty() || out.back() != f.label) out.push_back(f.label);
    return out;
  }
  std::vector<std::string> Percents(const std::string& label) const {
    std::vector<std::string> out;
    for (const Frame& f : dialogs_.frames)
      if (f.label == label) out.push_back(f.pc);
    return out;
  }

  test::TempDir dir_;
  std::string folder_;
  signing::KeyPair key_;
  std::string keyHex_;
  std::unique_ptr<engine::TPellarMachine> machine_;
  std::string newArchive_;
  test::LoopbackHttpServer server_;
  RecordingDialogs dialogs_;
  std::vector<std::string> log_;
  std::function<void(const std::string&)> onLabel_;
  std::shared_ptr<std::atomic<bool>> streamLabelShown_ = std::make_shared<std::atomic<bool>>(false);
  bool failed_ = false;
};

TEST_F(UpdatePhaseTest, FirstRunShowsEveryDownloadAndInstallsTheSignedArchive) {
  RunUpdate();
  const std::vector<std::string> want = {"Contacting server...", "Downloading: html.pak.sig", "Downloading: html.pak",
                                         "Downloading: stream.bin", "Software up-to-date."};
  EXPECT_EQ(Labels(), want);
  EXPECT_EQ(dialogs_.shows, 1) << "shown at the first download, then kept";
  EXPECT_EQ(dialogs_.frames.front(), (Frame{"Contacting server...", ""}));
  const auto pcs = Percents("Downloading: html.pak");
  ASSERT_GE(pcs.size(), 3u);
  EXPECT_EQ(pcs.front(), "0%");
  EXPECT_EQ(pcs.back(), "100%");
  for (size_t i = 1; i < pcs.size(); ++i)
    EXPECT_LE(platform::ToInteger(pcs[i - 1].substr(0, pcs[i - 1].size() - 1), 0),
              platform::ToInteger(pcs[i].substr(0, pcs[i].size() - 1), 0));
  for (const std::string& pc : Percents("Downloading: stream.bin"))
    EXPECT_EQ(pc, "0%") << "no length announced: 0% throughout";
  EXPECT_FALSE(failed_);
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.rfind("-1.1>>> HttpGET (http://", 0) == 0; }));

  // The downloaded archive takes effect at the first read of its folder.
  ASSERT_TRUE(Exists(folder_ + "html.pak.new"));
  EXPECT_EQ(machine_->Repository().LoadText(folder_ + "html\\page.html").substr(0, 8), "new page");
  EXPECT_FALSE(Exists(folder_ + "html.pak.new"));
  EXPECT_FALSE(Exists(folder_ + "html.pak.new.sig"));
}

TEST_F(UpdatePhaseTest, LaterRunSaysUpdatingAndAnAbortedUpdateFails) {
  WriteFile(folder_ + "html.pak", HtmlArchive("old page", "2"));
  onLabel_ = [this](const std::string& label) {
    if (label == "Updating: html.pak") machine_->AbortAll();
  };
  RunUpdate();
  const auto labels = Labels();
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[0], "Checking for updates...");
  EXPECT_EQ(labels[1], "Downloading: html.pak.sig");
  EXPECT_EQ(labels[2], "Updating: html.pak");
  EXPECT_EQ(labels.back(), "Updated failed.");
  EXPECT_TRUE(failed_);
  EXPECT_EQ(dialogs_.frames.back().pc, "");
}

// An archive is installed only as the file, the name and a newer version
// than the installed build that were signed; a refused or failed download
// leaves neither the archive nor its signature behind.
TEST_F(UpdatePhaseTest, UnsignedAlteredMisnamedOrOlderArchivesAreRejectedAndTheOldOneIsKept) {
  const auto signature = [this](std::string text) {
    server_.Route("/update/html.pak.sig", test::Reply(200, "OK", std::move(text)));
  };
  const auto archive = [this](std::string bytes) { server_.Route("/update/html.pak", Blocks(std::move(bytes), true)); };
  struct Case {
    const char* name;
    std::function<void()> serve;
  };
  const Case cases[] = {
      {"unsigned", [this] { server_.Route("/update/html.pak.sig", test::Reply(404, "Not Found", "")); }},
      {"flipped byte",
       [&] {
         std::string altered = newArchive_;
         altered[altered.size() / 2] ^= 1;
         archive(altered);
       }},
      {"other key", [&] { signature(SignedAs(signing::GenerateKeyPair(), "html.pak", "3", newArchive_)); }},
      {"a bare signature of the bytes", [&] { signature(signing::Sign(key_.seed, newArchive_)); }},
      {"signed for ws.pak", [&] { signature(SignedAs(key_, "ws.pak", "3", newArchive_)); }},
      {"an older signed build",
       [&] {
         const std::string older = HtmlArchive("older page", "1");
         archive(older);
         signature(SignedAs(key_, "html.pak", "1", older));
       }},
      {"the installed build again",
       [&] {
         const std::string same = HtmlArchive("same build, other page", "2");
         archive(same);
         signature(SignedAs(key_, "html.pak", "2", same));
       }},
      {"signed as a newer version than its build entry",
       [&] { signature(SignedAs(key_, "html.pak", "4", newArchive_)); }},
      {"the archive's download failed after its signature",
       [this] { server_.Route("/update/html.pak", test::Reply(404, "Not Found", "gone")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(folder_ + "html.pak", HtmlArchive("old page", "2"));
    machine_->Repository().Reset();
    c.serve();
    dialogs_.frames.clear();
    RunUpdate();
    EXPECT_EQ(machine_->Repository().LoadText(folder_ + "html\\page.html"), "old page");
    EXPECT_EQ(ArchiveVersion(folder_ + "html.pak", archive::kProgramKey), "2");
    EXPECT_FALSE(Exists(folder_ + "html.pak.new"));
    EXPECT_FALSE(Exists(folder_ + "html.pak.new.sig"));
    SetUp();  // fresh routes and machine for the next case
  }
}

// The probe's swap: the html archive, validly signed as html.pak, waiting to
// replace ws.pak. It is refused and removed, and ws.pak stays; the same file
// waiting as html.pak.new is installed.
TEST_F(UpdatePhaseTest, ASignedArchiveNeverTakesThePlaceOfAnother) {
  test::TempDir wsDir;
  engine::TMachineRepository wsRepo(wsDir.Path() + "/");
  wsRepo.SaveText("old script", wsDir.Path() + "/ws\\page.html");
  WriteFile(folder_ + "ws.pak", ReadFile(wsDir.File("ws.pak")));
  WriteFile(folder_ + "ws.pak.new", newArchive_);
  WriteFile(folder_ + "ws.pak.new.sig", SignedAs(key_, "html.pak", "3", newArchive_));
  EXPECT_EQ(machine_->Repository().LoadText(folder_ + "ws\\page.html"), "old script");
  EXPECT_FALSE(Exists(folder_ + "ws.pak.new"));
  EXPECT_FALSE(Exists(folder_ + "ws.pak.new.sig"));

  WriteFile(folder_ + "html.pak.new", newArchive_);
  WriteFile(folder_ + "html.pak.new.sig", SignedAs(key_, "html.pak", "3", newArchive_));
  EXPECT_EQ(machine_->Repository().LoadText(folder_ + "html\\page.html").substr(0, 8), "new page");
  EXPECT_EQ(ArchiveVersion(folder_ + "html.pak", archive::kProgramKey), "3");
}

TEST(UpdateSignatures, SignaturesLeftWithoutTheirFileAreRemoved) {
  test::TempDir dir;
  const std::string folder = dir.Path() + "/";
  for (const char* f : {"html.pak.new.sig", "ps5x.new.sig", "ws.pak.new", "ws.pak.new.sig", "html.pak.sig", "x.sig"})
    WriteFile(folder + f, "x");
  RemoveStraySignatures(folder);
  EXPECT_FALSE(Exists(folder + "html.pak.new.sig"));
  EXPECT_FALSE(Exists(folder + "ps5x.new.sig"));
  for (const char* kept : {"ws.pak.new", "ws.pak.new.sig", "html.pak.sig", "x.sig"})
    EXPECT_TRUE(Exists(folder + kept)) << kept;
}

TEST(UpdatePercent, ReadsTheHttpDataMessage) {
  struct Case {
    const char* message;
    int percent;
  } cases[] = {{"16384 (45%)", 45}, {"16384", 0}, {"100 (100%)", 100}, {"7 (x%)", 0}, {"(12%", 12}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(UpdatePercent(c.message), c.percent);
  }
}

// ---- The executable swap ----------------------------------------------------

class SwapSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = signing::GenerateKeyPair();
    keyHex_ = signing::ToHex(key_.publicKey.data(), 32);
    folder_ = dir_.Path() + "/";
    WriteFile(folder_ + "ps5x", "old program");
  }
  ExecutableSwap Swap() {
    ExecutableSwap swap(folder_, "ps5x", {"-x"});
    swap.VerifyUpdateFile = [this](SwapStage stage, const std::string& file) {
      return VerifySwapFile(stage, file, keyHex_, "2.12");
    };
    swap.StartProgram = [this](const std::string& program, const std::vector<std::string>&) {
      started_.push_back(program);
      if (swapModes_) startedModes_.push_back(swapModes_());
      return true;
    };
    swap.Wait = [](uint32_t) {};
    return swap;
  }

  test::TempDir dir_;
  std::string folder_;
  signing::KeyPair key_;
  std::string keyHex_;
  std::vector<std::string> started_;
  std::function<unsigned()> swapModes_;  // the mode of ps5xUpdated, as each start sees it
  std::vector<unsigned> startedModes_;
};

// The file a download left (mode 0644) is given 0755 once verified, before
// it is started, and keeps it where it is installed.
TEST_F(SwapSignatureTest, SignedExecutableGoesThroughAllThreeStepsWithItsSignature) {
  WriteFile(folder_ + "ps5x.new", "new program");
  ::chmod((folder_ + "ps5x.new").c_str(), 0644);
  WriteFile(folder_ + "ps5x.new.sig", SignedAs(key_, "ps5x", "2.13", "new program"));
  const auto mode = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  swapModes_ = [&] { return mode(folder_ + "ps5xUpdated"); };
  EXPECT_TRUE(Swap().RunAtStart());  // A
  EXPECT_EQ(started_, std::vector<std::string>{folder_ + "ps5xUpdated"});
  EXPECT_EQ(startedModes_, std::vector<unsigned>{0755u}) << "executable when started";
  EXPECT_TRUE(Exists(folder_ + "ps5xUpdated.sig")) << "the signature travels with the executable";
  EXPECT_FALSE(Exists(folder_ + "ps5x.new.sig"));
  EXPECT_TRUE(Swap().RunAtStart());  // B
  EXPECT_EQ(ReadFile(folder_ + "ps5x"), "new program");
  EXPECT_EQ(started_.back(), folder_ + "ps5x");
  EXPECT_EQ(mode(folder_ + "ps5x"), 0755u);
  EXPECT_FALSE(Swap().RunAtStart());  // C
  EXPECT_FALSE(Exists(folder_ + "ps5xUpdated"));
  EXPECT_FALSE(Exists(folder_ + "ps5xUpdated.sig"));
}

TEST_F(SwapSignatureTest, UnsignedAlteredMisnamedOrOlderExecutablesAreNeverInstalledOrStarted) {
  struct Case {
    const char* name;
    const char* file;        // the waiting file
    const char* signedName;  // nullptr: no signature file
    const char* version;
    bool alter;
  };
  const Case cases[] = {
      {"unsigned new", "ps5x.new", nullptr, "", false},
      {"altered new", "ps5x.new", "ps5x", "2.13", true},
      {"an archive's signature", "ps5x.new", "html.pak", "2.13", false},
      {"the running version again", "ps5x.new", "ps5x", "2.12", false},
      {"an older version", "ps5x.new", "ps5x", "2.9", false},
      {"unsigned Updated (step B)", "ps5xUpdated", nullptr, "", false},
      {"altered Updated (step B)", "ps5xUpdated", "ps5x", "2.13", true},
      {"an archive's signature (step B)", "ps5xUpdated", "html.pak", "2.13", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_.clear();
    const std::string waiting = folder_ + c.file;
    WriteFile(waiting, "new program");
    if (c.signedName) WriteFile(waiting + ".sig", SignedAs(key_, c.signedName, c.version, "new program"));
    if (c.alter) WriteFile(waiting, "new program, altered");
    EXPECT_FALSE(Swap().RunAtStart());
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(ReadFile(folder_ + "ps5x"), "old program");
    EXPECT_FALSE(Exists(waiting));
    EXPECT_FALSE(Exists(waiting + ".sig"));
  }
}

// Deny by default: a swap without a signature check, or with the check of a
// front end that has none, installs and starts nothing, even a file that a
// real check would accept; the waiting file stays for a build that can check
// it.
TEST_F(SwapSignatureTest, WithoutASignatureCheckNothingIsInstalledOrStarted) {
  struct Case {
    const char* name;
    const char* file;  // the waiting file: step A's or step B's
    bool frontEndCheck;
  };
  const Case cases[] = {
      {"no check, step A", "ps5x.new", false},
      {"no check, step B", "ps5xUpdated", false},
      {"front end without a check, step A", "ps5x.new", true},
      {"front end without a check, step B", "ps5xUpdated", true},
  };
  FrontEnd frontEnd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_.clear();
    const std::string waiting = folder_ + c.file;
    WriteFile(waiting, "new program");
    WriteFile(waiting + ".sig", SignedAs(key_, "ps5x", "2.13", "new program"));
    ExecutableSwap swap = Swap();
    swap.VerifyUpdateFile = nullptr;
    if (c.frontEndCheck)
      swap.VerifyUpdateFile = [&](SwapStage stage, const std::string& file) {
        return frontEnd.VerifyUpdateFile(stage, file);
      };
    EXPECT_FALSE(swap.RunAtStart());
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(ReadFile(folder_ + "ps5x"), "old program");
    EXPECT_FALSE(Exists(folder_ + "updated.on"));
    EXPECT_EQ(ReadFile(waiting), "new program");
    std::remove(waiting.c_str());
    std::remove((waiting + ".sig").c_str());
  }
}

// An installed program's executable belongs to the package manager: even a
// validly signed "ps5x.new" is removed, with its signature, and never run.
TEST_F(SwapSignatureTest, AnInstalledProgramRemovesTheNewExecutableInsteadOfSwapping) {
  WriteFile(folder_ + "ps5x.new", "new program");
  WriteFile(folder_ + "ps5x.new.sig", signing::Sign(key_.seed, "new program"));
  test::LogCapture log;
  ExecutableSwap swap = Swap();
  swap.Installed = true;
  EXPECT_FALSE(swap.MayReplaceExecutable());
  EXPECT_FALSE(swap.RunAtStart());
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(ReadFile(folder_ + "ps5x"), "old program");
  for (const char* gone : {"ps5x.new", "ps5x.new.sig", "ps5xUpdated"}) EXPECT_FALSE(Exists(folder_ + gone)) << gone;
  EXPECT_NE(log.All().find("the program itself is updated by the package manager"), std::string::npos) << log.All();
  EXPECT_TRUE(Swap().MayReplaceExecutable()) << "run from its own writable folder it swaps as before";
}

}  // namespace
}  // namespace ps5x::shell

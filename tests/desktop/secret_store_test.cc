#include "desktop/secret_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"

namespace ps5x::desktop {
namespace {

using platform::FindExecutable;
using platform::Process;
using platform::SpawnOptions;
using platform::WaitProcess;

using test::LogCapture;
using test::ReadFile;

using namespace std::chrono_literals;

constexpr char kKey[] = "Software\\Pellar Labs\\Settings";
constexpr char kSecret[] = "pa$$w\xF6rd;\"' with spaces";

// Every file under folder, to look for the secret in the clear.
std::string AllBytesUnder(const std::string& folder) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) all += ReadFile(e.path());
  return all;
}

class EncryptedFile : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.Path() + "/pellar-scout"; }
  test::TempDir dir_;
};

TEST_F(EncryptedFile, SecretsRoundTripSealedWithAPrivateKey) {
  LogCapture log;
  SecretStore store(Folder(), SecretBackend::kFile);
  EXPECT_FALSE(store.ServiceAvailable());
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", kSecret));
  EXPECT_EQ(store.LastStoredIn(), SecretStore::Place::kFile);
  ASSERT_TRUE(store.Store(kKey, "other", ""));

  SecretStore reopened(Folder(), SecretBackend::kFile);
  EXPECT_EQ(reopened.Lookup(kKey, "proxyPassword"), kSecret);
  EXPECT_EQ(reopened.Lookup(kKey, "other"), "");
  EXPECT_EQ(reopened.Lookup(kKey, "missing"), std::nullopt);
  EXPECT_EQ(reopened.Lookup("Software\\Elsewhere", "proxyPassword"), std::nullopt);

  EXPECT_EQ(test::FileMode(Folder()), 0700u);
  EXPECT_EQ(test::FileMode(Folder() + "/secret.key"), 0600u);
  EXPECT_EQ(test::FileMode(Folder() + "/secrets.json"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(Folder() + "/secret.key"), 32u);
  EXPECT_EQ(AllBytesUnder(Folder()).find("pa$$w"), std::string::npos);
  EXPECT_EQ(log.All().find("pa$$w"), std::string::npos);

  // A fresh nonce each time: the same secret never seals the same way.
  const std::string first = ReadFile(Folder() + "/secrets.json");
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", kSecret));
  EXPECT_NE(ReadFile(Folder() + "/secrets.json"), first);
  EXPECT_EQ(reopened.Lookup(kKey, "proxyPassword"), kSecret);

  EXPECT_TRUE(store.Remove(kKey, "proxyPassword"));
  EXPECT_EQ(reopened.Lookup(kKey, "proxyPassword"), std::nullopt);
  EXPECT_EQ(reopened.Lookup(kKey, "other"), "");
}

TEST_F(EncryptedFile, DamageIsNeverReadAsASecretAndNeverLeaksIt) {
  LogCapture log;
  SecretStore store(Folder(), SecretBackend::kFile);
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", kSecret));
  const std::string sealed = ReadFile(Folder() + "/secrets.json");
  const std::string key = ReadFile(Folder() + "/secret.key");

  // One flipped bit of the sealed value: it no longer opens.
  std::string flipped = sealed;
  size_t at = flipped.find("v1:") + 10;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  std::ofstream(Folder() + "/secrets.json", std::ios::binary) << flipped;
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);

  // Another user's key (or a new one): the secret does not open either.
  std::ofstream(Folder() + "/secrets.json", std::ios::binary) << sealed;
  std::ofstream(Folder() + "/secret.key", std::ios::binary) << std::string(32, 'k');
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);

  // No key file at all.
  std::filesystem::remove(Folder() + "/secret.key");
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);
  std::ofstream(Folder() + "/secret.key", std::ios::binary) << key;
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), kSecret);

  // A key file of the wrong size is kept aside and a new key made when a
  // secret is stored.
  std::ofstream(Folder() + "/secret.key", std::ios::binary) << "short";
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", "new"));
  EXPECT_EQ(ReadFile(Folder() + "/secret.key.bad"), "short");
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), "new");

  // Sealed secrets that are not JSON are kept aside before a store.
  for (const std::string& bad : std::vector<std::string>{"{not json", "[]", "{\"k\": 1}",
                                                         "{\"" + std::string(kKey) + "\": {\"proxyPassword\": 5}}"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(Folder() + "/secrets.json.bad");
    std::ofstream(Folder() + "/secrets.json", std::ios::binary) << bad;
    EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);
    ASSERT_TRUE(store.Store(kKey, "x", "y"));
    EXPECT_EQ(store.Lookup(kKey, "x"), "y");
  }
  // A place that cannot take the secret: the store fails, and says so
  // without the secret.
  std::filesystem::remove(Folder() + "/secrets.json");
  std::filesystem::create_directory(Folder() + "/secrets.json");
  EXPECT_FALSE(store.Store(kKey, "proxyPassword", kSecret));
  EXPECT_NE(log.All().find("could not be kept"), std::string::npos);
  EXPECT_EQ(log.All().find("pa$$w"), std::string::npos);
}

// The Secret Service, with a real gnome-keyring on a private session bus:
// the outer test starts this program again under dbus-run-session, where
// the inner tests run.
constexpr char kInnerVariable[] = "PS5X_SECRET_SERVICE_INNER";

bool Inner() { return std::getenv(kInnerVariable) != nullptr; }

TEST(SecretService, KeyringOnAPrivateSessionBus) {
  if (Inner()) GTEST_SKIP() << "the inner run";
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    PS5X_NEED_TOOL(!FindExecutable(tool).empty(), tool);  // without it only the encrypted file is tested
  test::TempDir home;
  SpawnOptions o;
  o.pipeStdout = true;
  o.environment = {std::string(kInnerVariable) + "=1",
                   "HOME=" + home.Path(),
                   "XDG_DATA_HOME=" + home.Path() + "/data",
                   "XDG_CONFIG_HOME=" + home.Path() + "/config",
                   "XDG_RUNTIME_DIR=" + home.Path() + "/run",
                   "DISPLAY=",
                   "DBUS_SESSION_BUS_ADDRESS="};
  std::filesystem::create_directories(home.Path() + "/run");
  ::chmod((home.Path() + "/run").c_str(), 0700);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  // Each inner test on a bus and keyring of its own.
  for (const char* filter : {"SecretServiceInner.NoKeyring*", "SecretServiceInner.UnlockedKeyring*"}) {
    SCOPED_TRACE(filter);
    Process run = Process::Start({"dbus-run-session", "--", self, std::string("--gtest_filter=") + filter}, o);
    ASSERT_TRUE(run.Started());
    std::optional<std::string> out = run.ReadStdoutToEnd(120s);
    ASSERT_TRUE(out) << "the inner run did not end";
    EXPECT_EQ(WaitProcess(run.Pid(), 30s), 0) << *out;
    EXPECT_NE(out->find("[  PASSED  ] 1 test"), std::string::npos) << *out;
    EXPECT_EQ(out->find("SKIPPED"), std::string::npos) << *out;
  }
}

TEST(SecretServiceInner, NoKeyringUnlockedFallsBackToTheEncryptedFile) {
  if (!Inner()) GTEST_SKIP() << "runs under dbus-run-session from SecretService.KeyringOnAPrivateSessionBus";
  // The bus can start gnome-keyring, but it has no login keyring and no one
  // to ask for a password: the secret goes to the file.
  test::TempDir dir;
  SecretStore store(dir.Path(), SecretBackend::kAuto);
  ASSERT_TRUE(store.ServiceAvailable());
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", kSecret));
  EXPECT_EQ(store.LastStoredIn(), SecretStore::Place::kFile);
  EXPECT_EQ(SecretStore(dir.Path(), SecretBackend::kAuto).Lookup(kKey, "proxyPassword"), kSecret);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/secrets.json"));
}

TEST(SecretServiceInner, UnlockedKeyringHoldsTheSecret) {
  if (!Inner()) GTEST_SKIP() << "runs under dbus-run-session from SecretService.KeyringOnAPrivateSessionBus";
  // As a desktop login does: unlock (here: create) the login keyring.
  SpawnOptions o;
  o.pipeStdin = o.pipeStdout = true;
  Process keyring = Process::Start({"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"}, o);
  ASSERT_TRUE(keyring.Started());
  keyring.WriteStdin("test-keyring-password");
  keyring.CloseStdin();
  keyring.ReadStdoutToEnd(30s);
  ASSERT_EQ(WaitProcess(keyring.Pid(), 30s), 0);

  test::TempDir dir;
  SecretStore store(dir.Path(), SecretBackend::kAuto);
  // Left in the file by an earlier run without the keyring: moved over.
  SecretStore(dir.Path(), SecretBackend::kFile).Store(kKey, "proxyPassword", "old");
  ASSERT_TRUE(store.Store(kKey, "proxyPassword", kSecret));
  EXPECT_EQ(store.LastStoredIn(), SecretStore::Place::kService);
  EXPECT_EQ(SecretStore(dir.Path(), SecretBackend::kService).Lookup(kKey, "proxyPassword"), kSecret);
  EXPECT_EQ(SecretStore(dir.Path(), SecretBackend::kFile).Lookup(kKey, "proxyPassword"), std::nullopt)
      << "a stale copy stayed in the file";

  // Another client of the keyring finds the item by its attributes.
  SpawnOptions quiet;
  quiet.pipeStdout = true;
  Process tool = Process::Start(
      {"secret-tool", "lookup", "key", "Software\\Pellar Labs\\Settings", "name", "proxyPassword"}, quiet);
  std::optional<std::string> found = tool.ReadStdoutToEnd(30s);
  WaitProcess(tool.Pid(), 30s);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "pa$$w\xC3\xB6rd;\"' with spaces") << "the service holds the secret as UTF-8";

  EXPECT_TRUE(store.Remove(kKey, "proxyPassword"));
  EXPECT_EQ(store.Lookup(kKey, "proxyPassword"), std::nullopt);
}

}  // namespace
}  // namespace ps5x::desktop

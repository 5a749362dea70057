// Fuzz target for the files the settings store reads: ./dev fuzz runs it
// under libFuzzer, ./dev test replays its corpus (corpus/settings_fuzzer).
//
// Input: byte 0 picks the target; the rest is the data.
//   0  the data as settings.json: read values, write one, and check that a
//      damaged file was kept aside whole, that the values of a sound file
//      survived the write and that the written value reads back
//   1  the data as secrets.json beside a fixed key: look a secret up, store
//      one, and check that it reads back
//   2  text conversion: Windows-1252 to UTF-8 and back is the identity, and
//      the data read as UTF-8 converts without fault
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings_store.h"
#include "desktop/secret_store.h"
#include "platform/charset.h"
#include "platform/log.h"
#include "support/fuzz_check.h"
#include "support/fuzz_temp.h"

using namespace ps5x;

namespace {

using ps5x::test::FuzzCheck;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

void SettingsFile(std::string_view data) {
  const std::string folder = test::FuzzFolder() + "/settings";
  const std::string path = folder + "/settings.json";
  ::mkdir(folder.c_str(), 0700);
  ::unlink((path + ".bad").c_str());
  WriteFile(path, data);
  config::SettingsStore store(path, desktop::SecretBackend::kFile);
  const std::optional<std::string> address = store.ReadString(config::kSettingsKey, "proxyAddress");
  const std::optional<bool> proxy = store.ReadBool(config::kSettingsKey, "useProxy");
  const std::optional<std::string> ref = store.ReadString(config::kProgramKey, "REF");
  FuzzCheck(store.WriteValues(config::kSettingsKey, {{"proxyPort", std::string("8\xE9\x80")}, {"useModem", true}}));
  const bool keptAside = ::access((path + ".bad").c_str(), F_OK) == 0;
  if (keptAside) {
    FuzzCheck(ReadFile(path + ".bad") == data);
    FuzzCheck(!address && !proxy && !ref);
  } else {
    FuzzCheck(store.ReadString(config::kSettingsKey, "proxyAddress") == address);
    FuzzCheck(store.ReadBool(config::kSettingsKey, "useProxy") == proxy);
    FuzzCheck(store.ReadString(config::kProgramKey, "REF") == ref);
  }
  FuzzCheck(store.ReadString(config::kSettingsKey, "proxyPort") == "8\xE9\x80");
  FuzzCheck(store.ReadBool(config::kSettingsKey, "useModem") == true);
}

void SecretsFile(std::string_view data) {
  const std::string folder = test::FuzzFolder() + "/secrets";
  ::mkdir(folder.c_str(), 0700);
  // A fixed key, so that sealed values in the corpus can open.
  WriteFile(folder + "/secret.key", std::string(32, '\x5A'));
  ::chmod((folder + "/secret.key").c_str(), 0600);
  ::unlink((folder + "/secrets.json.bad").c_str());
  WriteFile(folder + "/secrets.json", data);
  desktop::SecretStore store(folder, desktop::SecretBackend::kFile);
  store.Lookup("Software\\Pellar Labs\\Settings", "proxyPassword");
  FuzzCheck(store.Store("Software\\Pellar Labs\\Settings", "other", "value"));
  FuzzCheck(store.Lookup("Software\\Pellar Labs\\Settings", "other") == "value");
}

void Conversion(std::string_view data) {
  FuzzCheck(platform::Utf8ToCp1252(platform::Cp1252ToUtf8(data)) == data);
  platform::Cp1252ToUtf8(platform::Utf8ToCp1252(data));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetLogSink([](std::string_view) {});  // the warnings are expected
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: SettingsFile(data); break;
    case 1: SecretsFile(data); break;
    case 2: Conversion(data); break;
  }
  return 0;
}

// Fuzz target for the signature files an update source delivers: ./dev fuzz
// runs it under libFuzzer, ./dev test replays its corpus
// (corpus/manifest_fuzzer).
//
// A signature file that parses is exactly the one its fields make again (so
// no second spelling of a manifest can pass), its version is valid, and
// versions compare as an order: antisymmetric, and equal to themselves.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "signing/signature.h"
#include "support/fuzz_check.h"

using namespace ps5x;
using ps5x::test::FuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = signing::ParseSignatureFile(text)) {
    const std::string again =
        signing::ManifestText(parsed->manifest) + "signature=" +
        signing::ToHex(reinterpret_cast<const uint8_t*>(parsed->signature.data()), parsed->signature.size()) + "\n";
    FuzzCheck(again.size() == text.size() &&
                  std::equal(again.begin(), again.end(), text.begin(),
                             [](char a, char b) { return a == b || (a >= 'a' && a <= 'f' && b == a - 'a' + 'A'); }),
              "a parsed signature file is the one its fields make");
    FuzzCheck(signing::IsValidVersion(parsed->manifest.version), "a parsed version is valid");
  }
  // Two versions from the input, split at its first line feed.
  const size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    const std::string_view a = text.substr(0, lf), b = text.substr(lf + 1);
    if (signing::IsValidVersion(a) && signing::IsValidVersion(b)) {
      const int ab = signing::CompareVersions(a, b), ba = signing::CompareVersions(b, a);
      FuzzCheck((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0), "versions compare antisymmetrically");
      FuzzCheck(signing::CompareVersions(a, a) == 0, "a version equals itself");
    }
  }
  return 0;
}

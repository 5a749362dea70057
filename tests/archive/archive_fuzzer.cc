// Fuzz target for the decoders and the container: ./dev fuzz runs it under
// libFuzzer, ./dev test replays its corpus (corpus/archive_fuzzer).
//
// Input: byte 0 picks the target, bytes 1..3 an output size (little-endian,
// at most 2^24 - 1); the rest is the data.
//   0..3  RunCoder expanding with method 0, 1, 2 or 4
//   4     the data as a .pak file: list it, expand every entry, delete one
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/compress.h"

using namespace ps5x::archive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int target = data[0] % 5;
  const int32_t out_size = int32_t(data[1] | data[2] << 8 | data[3] << 16);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (target < 4) {
    static const int kMethods[] = {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5};
    TCompThreadSafety s;
    StringSource src(rest);
    std::string out;
    StringSink sink(&out);
    uint32_t sum = 0;
    try {
      s.RunCoder(sink, src, true, (data[1] & 1) != 0, kMethods[target], int32_t(rest.size()),
                 out_size, kProgramKey, &sum);
    } catch (const ECompressError&) {
    }
    return 0;
  }
  static const std::string path = "/tmp/ps5x-archive-fuzz-" + std::to_string(getpid()) + ".pak";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
  }
  TCompress c(kProgramKey);
  try {
    for (const std::string& name : c.ListNames(path)) {
      try {
        c.ExpandEntry(path, name);
      } catch (const ECompressError&) {
      }
    }
    c.DeleteEntries(path, {"x"});
  } catch (const ECompressError&) {
  }
  return 0;
}

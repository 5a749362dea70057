// Helpers shared by the archive tests: sample data, coder calls, a temp folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "archive/coder.h"

namespace ps5x::archive::testing {

// Uniformly random bytes.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0xFF);
  return s;
}

// Text with the repetition of real pages: words, tags, line breaks.
inline std::string TextBytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"job",     "search",  "agent", "<p>", "</p>",  "form",
                                       "value",   "the",     "of",    "and", "page",  "script",
                                       "<b>",     "</b>",    "to",    "a",   "field", "href=\"/html/launch.html\"",
                                       "machine", "archive", "\r\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Runs of equal bytes, many longer than 256, with some short ones between.
inline std::string RunBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    size_t len = (rng() % 3 == 0) ? 1 + rng() % 5 : 257 + rng() % 700;
    s.append(len, char(rng() & 0xFF));
  }
  s.resize(n);
  return s;
}

struct CodeResult {
  std::string out;
  int32_t returned = 0;
  uint32_t sum = 0;
};

// Compresses with the output budget of the container: no longer than `in`.
inline CodeResult Compress(std::string_view in, int method, int32_t key = 0,
                           Lh5MatchFinder finder = Lh5MatchFinder::kHashChains) {
  TCompThreadSafety s;
  s.lh5_match_finder = finder;
  StringSource src(in);
  CodeResult r;
  StringSink sink(&r.out);
  r.returned = s.RunCoder(sink, src, false, false, method, int32_t(in.size()), 0, key, &r.sum);
  return r;
}

// Compresses with room to grow: the declared input size (which is also the
// budget) is larger than the source, which simply ends early. Lets tests see
// a method's output for data that it cannot shrink.
inline CodeResult CompressLoose(std::string_view in, int method, int32_t key = 0,
                                Lh5MatchFinder finder = Lh5MatchFinder::kHashChains) {
  TCompThreadSafety s;
  s.lh5_match_finder = finder;
  StringSource src(in);
  CodeResult r;
  StringSink sink(&r.out);
  r.returned = s.RunCoder(sink, src, false, false, method, int32_t(2 * in.size() + 64), 0, key, &r.sum);
  return r;
}

inline CodeResult Expand(std::string_view in, int method, int32_t output_size, int32_t key = 0,
                         bool unscramble = false) {
  TCompThreadSafety s;
  StringSource src(in);
  CodeResult r;
  StringSink sink(&r.out);
  r.returned = s.RunCoder(sink, src, true, unscramble, method, int32_t(in.size()), output_size, key, &r.sum);
  return r;
}

inline uint32_t ByteSum(std::string_view s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ps5x-archive-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ps5x::archive::testing

// Archive methods on a ~20 MB corpus of HTML and text, against gzip.
//
// Prints, for LZH, LH5 and LH5 with the trie match finder ("LH5 trie"; the
// program writes LH5 with the default hash chains): compression and
// expansion speed (MB/s of uncompressed data, best of a few runs, through
// RunCoder as the archive uses it) and the compressed size; for gzip -6
// and gzip -d the same figures, measured in the same run as subprocesses on
// a temp file (their times include process start and file I/O); then
// our/gzip ratios. When jlha (an independent LHA encoder) is installed, its
// -lh5- size on the same corpus is printed too.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/coder.h"
#include "archive/errors.h"
#include "archive_corpus.h"

namespace {

using namespace ps5x::archive;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kCorpusSize = 20 * 1000 * 1000;
constexpr int kRuns = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Code(const std::string& in, bool expand, int method, int32_t out_size,
                 Lh5MatchFinder finder) {
  TCompThreadSafety s;
  s.lh5_match_finder = finder;
  StringSource src(in);
  std::string out;
  out.reserve(expand ? size_t(out_size) : in.size());
  StringSink sink(&out);
  uint32_t sum = 0;
  s.RunCoder(sink, src, expand, false, method, int32_t(in.size()), out_size, 0, &sum);
  return out;
}

struct Figures {
  double compress_mbs = 0;
  double expand_mbs = 0;
  size_t size = 0;
};

double MBs(size_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

Figures Measure(const std::string& corpus, int method,
                Lh5MatchFinder finder = Lh5MatchFinder::kHashChains) {
  Figures f;
  double best_c = 1e9, best_e = 1e9;
  std::string packed;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    packed = Code(corpus, false, method, 0, finder);
    best_c = std::min(best_c, Seconds(Clock::now() - t0));
  }
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    std::string back = Code(packed, true, method, int32_t(corpus.size()), finder);
    best_e = std::min(best_e, Seconds(Clock::now() - t0));
    if (back != corpus) {
      std::fprintf(stderr, "method %d: round trip mismatch\n", method);
      std::exit(1);
    }
  }
  f.compress_mbs = MBs(corpus.size(), best_c);
  f.expand_mbs = MBs(corpus.size(), best_e);
  f.size = packed.size();
  return f;
}

// Best wall time of a shell command over kRuns runs; negative on failure.
double TimeCommand(const std::string& cmd) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    int status = std::system(cmd.c_str());
    double t = Seconds(Clock::now() - t0);
    if (status != 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

size_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : size_t(n);
}

// Packed size of the first member of an .lzh file (level 0 to 2 headers keep
// it at offset 7).
size_t LzhPackedSize(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[11] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
  return size_t(h[7]) | size_t(h[8]) << 8 | size_t(h[9]) << 16 | size_t(h[10]) << 24;
}

}  // namespace

int main() {
  std::string summary;
  const std::string corpus = ps5x::bench::BuildDocCorpus(kCorpusSize, &summary);
  std::printf("corpus: %zu bytes from %s\n\n", corpus.size(), summary.c_str());

  Figures lzh = Measure(corpus, kMethodLzh);
  Figures lh5 = Measure(corpus, kMethodLh5);
  Figures trie = Measure(corpus, kMethodLh5, Lh5MatchFinder::kTrie);

  char dir_template[] = "/tmp/ps5x-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  const fs::path raw = dir / "corpus";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(corpus.data(), std::streamsize(corpus.size()));
  }
  const std::string q = "'";
  double gz_c = TimeCommand("gzip -6 -c " + q + raw.string() + q + " > " + q + raw.string() +
                            ".gz" + q);
  double gz_d = TimeCommand("gzip -d -c " + q + raw.string() + ".gz" + q + " > /dev/null");
  size_t gz_size = FileSize(raw.string() + ".gz");

  std::printf("%-8s %12s %12s %12s %8s\n", "method", "compress", "expand", "size", "ratio");
  auto row = [&](const char* name, double c, double e, size_t size) {
    std::printf("%-8s %8.1f MB/s %7.1f MB/s %12zu %7.2f%%\n", name, c, e, size,
                100.0 * double(size) / double(corpus.size()));
  };
  row("LZH", lzh.compress_mbs, lzh.expand_mbs, lzh.size);
  row("LH5", lh5.compress_mbs, lh5.expand_mbs, lh5.size);
  row("LH5 trie", trie.compress_mbs, trie.expand_mbs, trie.size);
  if (gz_c > 0 && gz_d > 0) {
    double gc = MBs(corpus.size(), gz_c), gd = MBs(corpus.size(), gz_d);
    row("gzip -6", gc, gd, gz_size);
    std::printf("\nour/gzip    compress speed   expand speed   size\n");
    std::printf("LZH         %14.2f %14.2f %6.3f\n", lzh.compress_mbs / gc, lzh.expand_mbs / gd,
                double(lzh.size) / double(gz_size));
    std::printf("LH5         %14.2f %14.2f %6.3f\n", lh5.compress_mbs / gc, lh5.expand_mbs / gd,
                double(lh5.size) / double(gz_size));
    std::printf("LH5 trie    %14.2f %14.2f %6.3f\n", trie.compress_mbs / gc, trie.expand_mbs / gd,
                double(trie.size) / double(gz_size));
    std::printf("targets: LH5 compress >= 1.00, LH5 expand >= 0.75\n");
  } else {
    std::printf("gzip: not available\n");
  }

  if (std::system("command -v jlha > /dev/null 2>&1") == 0) {
    const fs::path lzh_file = dir / "corpus.lzh";
    std::string cmd = "cd " + q + dir.string() + q + " && jlha -ao5q corpus.lzh corpus > /dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      size_t j = LzhPackedSize(lzh_file);
      std::printf("\njlha -lh5- size: %zu; LH5/jlha size: %.4f (target <= 1); "
                  "LH5 trie/jlha size: %.4f\n",
                  j, double(lh5.size) / double(j), double(trie.size) / double(j));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

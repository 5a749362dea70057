// Archives on a 24 MiB corpus of HTML and text, against the tools people use
// instead.
//
// 1. The methods in-process, through RunCoder as the archive uses them (key
//    off): LZH, LH5 and LH5 with the trie match finder ("LH5 trie"; the
//    program writes LH5 with the default hash chains), compression and
//    expansion speed (MB/s of uncompressed data, best of a few runs) and
//    size, with gzip -6 / gzip -d in the same run as subprocesses on a temp
//    file (their times include process start and file I/O).
// 2. Whole processes, each pair run in turn (A B A B ...) and timed from
//    spawn to exit (wall, and user + system from the kernel's accounting):
//      ps5x-pak add -m LH5 ARCHIVE corpus   against  gzip -6 -c corpus > file
//      ps5x-pak extract ARCHIVE corpus      against  7z e -so corpus.lzh
//    where corpus.lzh is what jlha makes of the same file (-lh5-); output
//    goes to /dev/null or a file. The speed ratio is the peer's median time
//    over ours (above 1: we are faster).
// 3. The two safe ways to write an entry into a 4 MB archive of 1000
//    entries: appending in place (AddStreamEntry) against a copy renamed
//    into place (ReplaceEntry of a name that is there).
// 4. The repository's loads of uncached pages (cache.off): 20 KB and 2 MB.
// Missing peers (gzip, 7z, jlha) are reported and skipped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/coder.h"
#include "archive/compress.h"
#include "archive/errors.h"
#include "archive_corpus.h"
#include "engine/machine_repository.h"

extern char** environ;

namespace {

using namespace ps5x::archive;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kCorpusSize = 24 << 20;
constexpr int kRuns = 3;    // in-process: best of
constexpr int kRounds = 7;  // whole processes: median of

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MBs(size_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Code(const std::string& in, bool expand, int method, int32_t out_size, Lh5MatchFinder finder) {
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

Figures Measure(const std::string& corpus, int method, Lh5MatchFinder finder = Lh5MatchFinder::kHashChains) {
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

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

// Packed size of the first member of an .lzh file (level 0 to 2 headers keep
// it at offset 7).
size_t LzhPackedSize(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  unsigned char h[11] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
  return size_t(h[7]) | size_t(h[8]) << 8 | size_t(h[9]) << 16 | size_t(h[10]) << 24;
}

// --- Whole processes ---------------------------------------------------------

struct ProcessTime {
  double wall = 0;
  double cpu = 0;  // user + system
  bool ok = false;
};

// Runs argv with standard output to out_file (truncated) and standard error
// to /dev/null; times it from spawn to exit.
ProcessTime RunTimed(const std::vector<std::string>& argv, const std::string& out_file) {
  ProcessTime t;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return t;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  t.wall = Seconds(Clock::now() - t0);
  posix_spawn_file_actions_destroy(&actions);
  t.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

// A against B in turn, kRounds times each, `before` run untimed ahead of
// every A (to remove what A creates).
void Pair(const char* title, const std::vector<std::string>& a, const std::string& a_out,
          const std::vector<std::string>& b, const std::string& b_out, const std::function<void()>& before,
          double target) {
  std::vector<double> aw, ac, bw, bc;
  for (int round = 0; round < kRounds + 1; ++round) {
    before();
    ProcessTime ta = RunTimed(a, a_out);
    ProcessTime tb = RunTimed(b, b_out);
    if (!ta.ok || !tb.ok) {
      std::printf("%s: a command failed (ours %s, peer %s)\n", title, ta.ok ? "ok" : "failed", tb.ok ? "ok" : "failed");
      return;
    }
    if (round == 0) continue;  // warm-up
    aw.push_back(ta.wall);
    ac.push_back(ta.cpu);
    bw.push_back(tb.wall);
    bc.push_back(tb.cpu);
  }
  std::printf(
      "%-34s ours %6.3f s wall %6.3f s cpu | peer %6.3f s wall %6.3f s cpu | "
      "speed ratio wall %.2f cpu %.2f (target >= %.1f)\n",
      title, Median(aw), Median(ac), Median(bw), Median(bc), Median(bw) / Median(aw), Median(bc) / Median(ac), target);
}

void WholeProcesses(const std::string& pak_binary, const fs::path& dir, const fs::path& raw) {
  std::printf("\nWhole processes, median of %d rounds, each pair in turn:\n", kRounds);
  const std::string archive = (dir / "corpus.pak").string();
  const std::string gz = (dir / "corpus.gz").string();
  if (Have("gzip")) {
    Pair(
        "add -m LH5 vs gzip -6 -c", {pak_binary, "add", "-m", "LH5", archive, raw.string()}, "/dev/null",
        {"gzip", "-6", "-c", raw.string()}, gz, [&] { fs::remove(archive); }, 1.2);
  } else {
    std::printf("gzip: not installed\n");
  }
  fs::remove(archive);
  if (RunTimed({pak_binary, "add", "-m", "LH5", archive, raw.string()}, "/dev/null").ok) {
    std::vector<TCompressedFileInfo> list;
    TCompress(kProgramKey).ScanArchive(archive, list);
    std::printf("%-34s ours %zu bytes (entry data %d) | gzip -6 %zu bytes\n", "sizes", FileSize(archive),
                list.empty() ? 0 : list[0].CompressedSize, FileSize(gz));
  }
  const std::string lzh = (dir / "corpus.lzh").string();
  if (Have("jlha") && Have("7z")) {
    const std::string cmd = "cd '" + dir.string() + "' && jlha -ao5q corpus.lzh corpus > /dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      Pair(
          "extract vs 7z e -so (jlha .lzh)", {pak_binary, "extract", archive, "corpus"}, "/dev/null",
          {"7z", "e", "-so", lzh}, "/dev/null", [] {}, 1.5);
      std::printf("%-34s jlha -lh5- member %zu bytes\n", "", LzhPackedSize(lzh));
    }
  } else {
    std::printf("7z or jlha: not installed (Debian packages p7zip-full, jlha-utils)\n");
  }
}

// --- Safe appends ------------------------------------------------------------

void SafeAppends(const fs::path& dir, const std::string& corpus) {
  const std::string archive = (dir / "many.pak").string();
  fs::remove(archive);
  TCompress c(kProgramKey);
  for (int i = 0; i < 1000; ++i) {
    c.AddStreamEntry(archive, corpus.substr(size_t(i) * 4096, 4096), kMethodLh5, "page" + std::to_string(i) + ".htm");
  }
  const std::string entry = corpus.substr(5000000, 4096);
  constexpr int kReps = 40;
  auto time = [&](const std::function<void(int)>& op) {
    std::vector<double> t;
    for (int i = 0; i < kReps; ++i) {
      auto t0 = Clock::now();
      op(i);
      t.push_back(Seconds(Clock::now() - t0));
    }
    return Median(t) * 1e3;
  };
  const double in_place =
      time([&](int i) { c.AddStreamEntry(archive, entry, kMethodLh5, "new" + std::to_string(i) + ".htm"); });
  const double copied = time([&](int) { c.ReplaceEntry(archive, entry, kMethodLh5, "page500.htm"); });
  std::printf(
      "\nWriting a 4 KB entry into a %.1f MB archive of 1000 entries (median of %d):\n"
      "  appended in place (unfinished header, data, archive header, header) %.3f ms\n"
      "  copy renamed into place (every entry copied)                        %.3f ms\n",
      double(FileSize(archive)) / 1e6, kReps, in_place, copied);
}

// --- Repository loads ----------------------------------------------------------

void RepositoryLoads(const fs::path& dir, const std::string& corpus) {
  const std::string folder = (dir / "program").string() + "/";
  fs::create_directories(folder);
  std::ofstream(folder + "cache.off");
  TCompress c(kProgramKey);
  c.AddStreamEntry(folder + "html.pak", corpus.substr(0, 20000), kMethodLh5, "page.htm");
  c.AddStreamEntry(folder + "html.pak", corpus.substr(0, 2000000), kMethodLh5, "big.htm");
  ps5x::engine::TMachineRepository repo(folder);
  std::printf("\nRepository loads, uncached (cache.off), median:\n");
  for (const char* name : {"page.htm", "big.htm"}) {
    const std::string path = folder + "html\\" + name;
    const int reps = std::string(name) == "big.htm" ? 30 : 2000;
    std::vector<double> t;
    size_t size = 0;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      size = repo.LoadStream(path).size();
      t.push_back(Seconds(Clock::now() - t0));
    }
    std::printf("  %-9s %8zu bytes  %9.1f us  %7.1f MB/s\n", name, size, Median(t) * 1e6, MBs(size, Median(t)));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come
  std::string summary;
  const std::string corpus = ps5x::bench::BuildDocCorpus(kCorpusSize, &summary);
  std::printf("corpus: %zu bytes from %s\n\n", corpus.size(), summary.c_str());

  Figures lzh = Measure(corpus, kMethodLzh);
  Figures lh5 = Measure(corpus, kMethodLh5);
  Figures trie = Measure(corpus, kMethodLh5, Lh5MatchFinder::kTrie);

  char dir_template[] = "/tmp/ps5x-archive-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const fs::path dir = dir_template;
  const fs::path raw = dir / "corpus";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(corpus.data(), std::streamsize(corpus.size()));
  }
  const std::string q = "'";
  double gz_c = -1, gz_d = -1;
  if (Have("gzip")) {
    gz_c = TimeCommand("gzip -6 -c " + q + raw.string() + q + " > " + q + raw.string() + ".gz" + q);
    gz_d = TimeCommand("gzip -d -c " + q + raw.string() + ".gz" + q + " > /dev/null");
  }
  size_t gz_size = FileSize(raw.string() + ".gz");

  std::printf("In-process methods (RunCoder), best of %d:\n", kRuns);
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

  if (Have("jlha")) {
    const fs::path lzh_file = dir / "corpus.lzh";
    std::string cmd = "cd " + q + dir.string() + q + " && jlha -ao5q corpus.lzh corpus > /dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      size_t j = LzhPackedSize(lzh_file);
      std::printf(
          "\njlha -lh5- size: %zu; LH5/jlha size: %.4f (target <= 1); "
          "LH5 trie/jlha size: %.4f\n",
          j, double(lh5.size) / double(j), double(trie.size) / double(j));
    }
    fs::remove(lzh_file);
  }

  WholeProcesses(PS5X_PAK_BINARY, dir, raw);
  SafeAppends(dir, corpus);
  RepositoryLoads(dir, corpus);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

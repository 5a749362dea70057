// Interpreter workloads, each run by our interpreter and, in the same run, by
// the equivalent Tcl script in tclsh (a mature string interpreter, our
// yardstick; its loops run at global scope). Prints both rates and the ratio
// of our time to Tcl's, by wall time and by CPU time.
//
//   (a) a FOR loop of 100 000 passes: one concatenation, one increment
//   (b) five fields cut out of a 2.3 KB HTML page, 20 000 times
//   (c) 100 000 array elements set, then read back
//
// In-process: the machine runs on a real machine thread with the receiver of
// its events on this (main) thread; its time runs from the machine's "Start"
// to its "Done" (wall) and is the process's CPU time over the run (CPU). Tcl
// times its own loop with `clock microseconds` (wall); its CPU is that of a
// tclsh running the workload less that of one running only its set-up.
// Whole process: ps5x-run against tclsh, start-up included; wall time and
// the child's CPU time (user + system, from wait4).
//
// Wall times are the best of the runs, CPU times their median: on a shared
// machine the best wall time is the least disturbed one, while CPU time
// hardly depends on the load.
//
//   bench_interpreter [RUNS]            (default 5)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace {

using namespace ps5x;
using Clock = std::chrono::steady_clock;

struct Workload {
  const char* name;
  long operations;  // what the rate counts
  std::string ours;
  std::string tclSetup;  // not timed
  std::string tclLoop;   // timed
  std::string Tcl() const {
    return tclSetup + "set t [clock microseconds]\n" + tclLoop + "puts [expr {[clock microseconds] - $t}]\n";
  }
  std::string TclSetupOnly() const { return tclSetup + "puts 0\n"; }
};

struct Times {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds
};

std::string Page() {
  // About 2.3 KB: a results table whose five fields are cut out.
  std::string page = "<html><head><title>Results</title></head><body><table class=\"results\">";
  for (int r = 0; r < 12; ++r)
    page += "<tr><td class=\"pos\">" + std::to_string(r) + "</td><td class=\"town\">Bern</td><td>filler</td></tr>";
  page +=
      "<tr><td class=\"title\">Sales clerk</td><td class=\"company\">Muster AG</td>"
      "<td class=\"city\">Zurich</td><td class=\"date\">2026-12-01</td><td class=\"salary\">5200</td></tr>";
  while (page.size() < 2300) page += "<!-- padding -->";
  return page + "</table></body></html>";
}

std::string TclQuote(const std::string& s) { return "{" + s + "}"; }

std::vector<Workload> Workloads() {
  const std::string page = Page();
  std::vector<Workload> w;
  w.push_back({"(a) FOR loop, concatenation and increment", 100000,
               "s := \"\";\nn := 0;\nFOR i := 0 TO 100000 DO\nBEGIN\ns := s + \"x\";\nn := n + 1;\nEND;\n",
               "set s \"\"\nset n 0\n", "for {set i 0} {$i < 100000} {incr i} { append s x; incr n }\n"});
  const char* fields[] = {"title", "company", "city", "date", "salary"};
  std::string ours = "page := READ_PAGE;\nFOR k := 0 TO 20000 DO\nBEGIN\n";
  std::string tcl = "for {set k 0} {$k < 20000} {incr k} {\n";
  for (const char* f : fields) {
    const std::string open = std::string("<td class=\"") + f + "\">";
    std::string quotedOpen = "\"<td class=\"\"" + std::string(f) + "\"\">\"";
    ours += std::string("f_") + f + " := page >>> " + quotedOpen + " ><< \"</td>\";\n";
    tcl += "  set p [expr {[string first " + TclQuote(open) + " $page] + " + std::to_string(open.size()) +
           "}]\n"
           "  set e [string first </td> $page $p]\n"
           "  set f_" +
           f + " [string range $page $p [expr {$e - 1}]]\n";
  }
  ours += "END;\n";
  tcl += "}\n";
  w.push_back({"(b) five cuts from a 2.3 KB page", 20000 * 5, ours, "set page " + TclQuote(page) + "\n", tcl});
  w.push_back({"(c) 100 000 array elements set and read", 200000,
               "FOR i := 0 TO 100000 DO\na[i] := i;\nFOR i := 0 TO 100000 DO\nx := a[i];\n", "",
               "for {set i 0} {$i < 100000} {incr i} { set a($i) $i }\n"
               "for {set i 0} {$i < 100000} {incr i} { set x $a($i) }\n"});
  return w;
}

double ProcessCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs script as machine 1: wall time from its start to its end, and the
// process's CPU time over the run.
Times RunOurs(const std::string& script, const std::string& page) {
  engine::TMachineRepository repo("/tmp/");
  repo.SetVariable(1, -1, "READ_PAGE", page);
  auto item = std::make_unique<engine::TMachineItem>();
  item->Id = 1;
  item->Repository = &repo;
  item->Script = platform::SplitLines(script);
  bool ended = false;
  Clock::time_point start, end;
  const double cpu0 = ProcessCpu();
  auto* thread = new engine::TMachineThread(std::move(item));
  thread->OnMachineEvent = [&](engine::TMachineThread&, const std::string& type, const std::string& message) {
    if (type == "Start") start = Clock::now();
    if (type == "SyntaxError") std::cerr << "  syntax error: " << message << "\n";
    if (type == "Done" || type == "Aborted") {
      end = Clock::now();
      ended = true;
    }
  };
  thread->Resume();
  auto& queue = platform::MessageQueue::Current();
  while (!ended) queue.WaitAndProcess(Clock::now() + std::chrono::milliseconds(50));
  engine::TMachineThread::WaitForAllThreads(10000);
  return {std::chrono::duration<double>(end - start).count(), ProcessCpu() - cpu0};
}

std::string WriteTemp(const std::string& text, const char* suffix) {
  std::string path = "/tmp/ps5x-bench-XXXXXX";
  path += suffix;
  const int fd = ::mkstemps(path.data(), int(std::strlen(suffix)));
  std::ofstream(path, std::ios::binary) << text;
  ::close(fd);
  return path;
}

// Runs a command to its end; its wall and CPU time, and its standard output.
Times Spawn(const std::vector<std::string>& args, std::string* out = nullptr) {
  const std::string outFile = WriteTemp("", ".out");
  const bench::ChildRun run = bench::RunChild(args, outFile);
  if (out) {
    std::ifstream in(outFile);
    *out = std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::remove(outFile.c_str());
  return {run.wall, run.cpu};
}

// Best wall time and median CPU time of runs of fn.
Times Measure(int runs, const std::function<Times()>& fn) {
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const Times t = fn();
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
  }
  std::sort(cpus.begin(), cpus.end());
  return {*std::min_element(walls.begin(), walls.end()), cpus[cpus.size() / 2]};
}

void PrintHeader(const char* title) {
  std::printf("\n%s\n%-44s %11s %11s %9s %9s\n", title, "workload", "ours ops/s", "tcl ops/s", "wall o/t", "cpu o/t");
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetMainThread();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string page = Page();
  std::string probe;
  Spawn({"sh", "-c", "command -v tclsh"}, &probe);
  if (probe.empty()) {
    std::cerr << "tclsh is missing (Debian package tcl)\n";
    return 1;
  }
  std::printf(
      "Interpreter workloads against tclsh: best wall time and median CPU time of %d runs;\n"
      "o/t is our time over Tcl's (below 1: faster than Tcl)\n",
      runs);

  PrintHeader("In-process (machine start to Done; Tcl's own timing of its loop)");
  for (const auto& w : Workloads()) {
    const Times ours = Measure(runs, [&] { return RunOurs(w.ours, page); });
    const std::string full = WriteTemp(w.Tcl(), ".tcl"), setup = WriteTemp(w.TclSetupOnly(), ".tcl");
    const Times tcl = Measure(runs, [&] {
      std::string out;
      const Times whole = Spawn({"tclsh", full}, &out);
      const Times bare = Spawn({"tclsh", setup});
      return Times{std::stod(out) / 1e6, std::max(whole.cpu - bare.cpu, 1e-6)};
    });
    std::remove(full.c_str());
    std::remove(setup.c_str());
    std::printf("%-44s %11.0f %11.0f %9.2f %9.2f\n", w.name, w.operations / ours.wall, w.operations / tcl.wall,
                ours.wall / tcl.wall, ours.cpu / tcl.cpu);
  }

  const char* runner = PS5X_RUN_BINARY;
  PrintHeader("Whole process: ps5x-run against tclsh, start-up included");
  for (const auto& w : Workloads()) {
    const std::string ours = WriteTemp(w.ours, ".ws"), tcl = WriteTemp(w.Tcl(), ".tcl");
    // The page reaches ps5x-run as a variable, as a query value would.
    const Times a = Measure(runs, [&] { return Spawn({runner, "--var", "READ_PAGE=" + page, ours}); });
    const Times b = Measure(runs, [&] { return Spawn({"tclsh", tcl}); });
    std::printf("%-44s %11.0f %11.0f %9.2f %9.2f\n", w.name, w.operations / a.wall, w.operations / b.wall,
                a.wall / b.wall, a.cpu / b.cpu);
    std::remove(ours.c_str());
    std::remove(tcl.c_str());
  }
  return 0;
}

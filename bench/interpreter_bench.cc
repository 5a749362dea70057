// Interpreter workloads, each run by our interpreter and, in the same run, by
// the equivalent Tcl script in tclsh (a mature string interpreter, our
// yardstick; its loops run at global scope). Prints both rates and the ratio
// of our time to Tcl's.
//
//   (a) a FOR loop of 100 000 passes: one concatenation, one increment
//   (b) five fields cut out of a 2.3 KB HTML page, 20 000 times
//   (c) 100 000 array elements set, then read back
//
// In-process: the machine runs on a real machine thread with the receiver of
// its events on this (main) thread; the time is from the start of the machine
// to its "Done". Whole process: ps5x-run against tclsh, start-up included.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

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
  std::string tcl;  // prints its own elapsed microseconds
};

std::string Page() {
  // About 2.3 KB: a results table whose five fields are cut out.
  std::string page = "<html><head><title>Results</title></head><body><table class=\"results\">";
  for (int r = 0; r < 12; ++r)
    page += "<tr><td class=\"pos\">" + std::to_string(r) + "</td><td class=\"town\">Bern</td><td>filler</td></tr>";
  page += "<tr><td class=\"title\">Sales clerk</td><td class=\"company\">Muster AG</td>"
          "<td class=\"city\">Zurich</td><td class=\"date\">2026-12-01</td><td class=\"salary\">5200</td></tr>";
  while (page.size() < 2300) page += "<!-- padding -->";
  return page + "</table></body></html>";
}

std::string TclQuote(const std::string& s) {
  std::string out = "{";
  out += s;
  return out + "}";
}

std::vector<Workload> Workloads() {
  const std::string page = Page();
  std::vector<Workload> w;
  w.push_back({"(a) FOR loop, concatenation and increment", 100000,
               "s := \"\";\nn := 0;\nFOR i := 0 TO 100000 DO\nBEGIN\ns := s + \"x\";\nn := n + 1;\nEND;\n",
               "set t [clock microseconds]\nset s \"\"\nset n 0\n"
               "for {set i 0} {$i < 100000} {incr i} { append s x; incr n }\n"
               "puts [expr {[clock microseconds] - $t}]\n"});
  const char* fields[] = {"title", "company", "city", "date", "salary"};
  std::string ours = "FOR k := 0 TO 20000 DO\nBEGIN\n";
  std::string tcl = "set page " + TclQuote(page) + "\nset t [clock microseconds]\n"
                    "for {set k 0} {$k < 20000} {incr k} {\n";
  for (const char* f : fields) {
    const std::string open = std::string("<td class=\"") + f + "\">";
    std::string quotedOpen = "\"<td class=\"\"" + std::string(f) + "\"\">\"";
    ours += std::string("f_") + f + " := page >>> " + quotedOpen + " ><< \"</td>\";\n";
    tcl += "  set p [expr {[string first " + TclQuote(open) + " $page] + " + std::to_string(open.size()) + "}]\n"
           "  set e [string first </td> $page $p]\n"
           "  set f_" + f + " [string range $page $p [expr {$e - 1}]]\n";
  }
  ours += "END;\n";
  tcl += "}\nputs [expr {[clock microseconds] - $t}]\n";
  w.push_back({"(b) five cuts from a 2.3 KB page", 20000 * 5, ours, tcl});
  w.back().ours = "page := READ_PAGE;\n" + w.back().ours;  // page set before the run
  w.push_back({"(c) 100 000 array elements set and read", 200000,
               "FOR i := 0 TO 100000 DO\na[i] := i;\nFOR i := 0 TO 100000 DO\nx := a[i];\n",
               "set t [clock microseconds]\n"
               "for {set i 0} {$i < 100000} {incr i} { set a($i) $i }\n"
               "for {set i 0} {$i < 100000} {incr i} { set x $a($i) }\n"
               "puts [expr {[clock microseconds] - $t}]\n"});
  return w;
}

// Runs script as machine 1 and answers the seconds from its start to its end.
double RunOurs(const std::string& script, const std::string& page) {
  engine::TMachineRepository repo("/tmp/");
  repo.SetVariable(1, -1, "READ_PAGE", page);
  auto item = std::make_unique<engine::TMachineItem>();
  item->Id = 1;
  item->Repository = &repo;
  item->Script = platform::SplitLines(script);
  bool ended = false;
  Clock::time_point start, end;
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
  return std::chrono::duration<double>(end - start).count();
}

std::string WriteTemp(const std::string& text, const char* suffix) {
  std::string path = "/tmp/ps5x-bench-XXXXXX";
  path += suffix;
  int fd = mkstemps(path.data(), int(std::strlen(suffix)));
  std::ofstream(path, std::ios::binary) << text;
  close(fd);
  return path;
}

// Runs a command and answers its standard output.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double Seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Best(int runs, const std::function<double()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, fn());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetMainThread();
  const std::string page = Page();
  const int runs = 3;
  if (Capture("command -v tclsh").empty()) {
    std::cerr << "tclsh is missing (Debian package tcl)\n";
    return 1;
  }
  std::printf("Interpreter workloads, best of %d runs (in-process: machine start to Done)\n", runs);
  std::printf("%-44s %14s %14s %8s\n", "workload", "ours ops/s", "tcl ops/s", "ours/tcl");
  for (const auto& w : Workloads()) {
    const double ours = Best(runs, [&] { return RunOurs(w.ours, page); });
    const std::string tclFile = WriteTemp(w.tcl, ".tcl");
    const double tcl = Best(runs, [&] { return std::stod(Capture("tclsh " + tclFile)) / 1e6; });
    std::remove(tclFile.c_str());
    std::printf("%-44s %14.0f %14.0f %8.2f\n", w.name, w.operations / ours, w.operations / tcl, ours / tcl);
  }

  const char* runner = argc > 1 ? argv[1] : PS5X_RUN_BINARY;
  std::printf("\nWhole process: ps5x-run against tclsh, start-up included (seconds)\n");
  std::printf("%-44s %14s %14s %8s\n", "workload", "ps5x-run s", "tclsh s", "ratio");
  for (const auto& w : Workloads()) {
    const std::string ours = WriteTemp(w.ours, ".ws");
    const std::string tcl = WriteTemp(w.tcl, ".tcl");
    const std::string pageFile = WriteTemp(page, ".txt");
    // The page reaches ps5x-run as a variable, as a query value would.
    const std::string run = std::string(runner) + " --var \"READ_PAGE=$(cat " + pageFile + ")\" " + ours + " >/dev/null";
    const double a = Best(runs, [&] { return Seconds([&] { Capture(run); }); });
    const double b = Best(runs, [&] { return Seconds([&] { Capture("tclsh " + tcl + " >/dev/null"); }); });
    std::printf("%-44s %14.3f %14.3f %8.2f\n", w.name, a, b, a / b);
    std::remove(ours.c_str());
    std::remove(tcl.c_str());
    std::remove(pageFile.c_str());
  }
  return 0;
}

// Variable store and evaluator throughput.
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "archive/compress.h"
#include "engine/machine_repository.h"
#include "engine/pellar_machine.h"
#include "platform/message_loop.h"
#include "platform/text.h"

namespace {

using ps5x::engine::TMachineRepository;

// A store of 10 000 elements: 250 form parts of 40 options each.
void Fill(TMachineRepository& repo) {
  for (int p = 0; p < 250; ++p)
    for (int o = 0; o < 40; ++o)
      repo.SetVariable(1, -1, "Form.Part[" + std::to_string(p) + "].Option[" + std::to_string(o) + "].Caption",
                       "Caption " + std::to_string(o));
}

void BM_SetVariable_DeepName(benchmark::State& state) {
  TMachineRepository repo("/b/");
  Fill(repo);
  for (auto _ : state) repo.SetVariable(1, -1, "Form.Part[123].Option[4].Caption", "Sales clerk");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetVariable_DeepName);

void BM_Evaluate_DeepName(benchmark::State& state) {
  TMachineRepository repo("/b/");
  Fill(repo);
  for (auto _ : state) benchmark::DoNotOptimize(repo.Evaluate(1, -1, "Form.Part[123].Option[4].Caption"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate_DeepName);

void BM_Evaluate_ChildReadsParentScope(benchmark::State& state) {
  TMachineRepository repo("/b/");
  Fill(repo);
  for (auto _ : state) benchmark::DoNotOptimize(repo.Evaluate(2, 1, "Form.Part[123].Option[4].Caption"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate_ChildReadsParentScope);

// Ten operator steps: joins and cuts on a small page fragment.
void BM_Evaluate_OperatorChain10(benchmark::State& state) {
  TMachineRepository repo("/b/");
  repo.SetVariable(1, -1, "page", "<tr><td>Clerk</td><td>Bern</td><td>42</td></tr>");
  const char* chain =
      "page>>>\"<td>\"><<\"</td>\"+\"|\"+page>>>\"</td><td>\">>>\"\"><<\"</td>\"+\"|\"+\"x\">>>!\"x\"+#65";
  for (auto _ : state) benchmark::DoNotOptimize(repo.Evaluate(1, -1, chain));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Evaluate_OperatorChain10);

// A program folder with html.pak holding one 20 KB page.
struct PageFolder {
  std::string path;
  PageFolder() {
    path = (std::filesystem::temp_directory_path() / "ps5x-bench-pages").string() + "/";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::string page;
    for (int i = 0; page.size() < 20000; ++i)
      page += "<tr><td class=\"title\">Job " + std::to_string(i) + "</td><td>Bern</td></tr>\r\n";
    ps5x::archive::TCompress c(ps5x::archive::kProgramKey);
    c.AddStreamEntry(path + "html.pak", page, ps5x::archive::kMethodLh5, "search.htm");
  }
  ~PageFolder() { std::filesystem::remove_all(path); }
};

void BM_LoadPage_Cached(benchmark::State& state) {
  PageFolder folder;
  TMachineRepository repo(folder.path);
  for (auto _ : state) benchmark::DoNotOptimize(repo.LoadStream(folder.path + "html\\search.htm"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadPage_Cached);

void BM_LoadPage_Uncached(benchmark::State& state) {
  PageFolder folder;
  std::ofstream(folder.path + "cache.off");  // every load reads and expands the archive
  TMachineRepository repo(folder.path);
  for (auto _ : state) benchmark::DoNotOptimize(repo.LoadStream(folder.path + "html\\search.htm"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadPage_Uncached);

// Machines started and completed, the 100 ms tick taken out: the benchmark
// calls Schedule() itself and processes the machines' events in between.
void BM_MachinesStartedAndCompleted(benchmark::State& state) {
  ps5x::platform::SetMainThread();
  ps5x::engine::TPellarMachine pm("/tmp/");
  pm.SetTickEnabled(false);
  int64_t done = 0;
  pm.OnEvent = [&](ps5x::engine::TMachineThread&, const std::string& type, const std::string&) {
    if (type == "Done") ++done;
  };
  auto& queue = ps5x::platform::MessageQueue::Current();
  constexpr int kBatch = 64;
  for (auto _ : state) {
    const int64_t target = done + kBatch;
    for (int i = 0; i < kBatch; ++i) {
      auto item = pm.NewItem();
      item->Script = {"x := 1;", "Output x;"};
      pm.Enqueue(std::move(item));
    }
    while (done < target) {
      pm.Schedule();
      queue.WaitAndProcess(ps5x::platform::Clock::now() + std::chrono::microseconds(200));
    }
  }
  while (!pm.Idle()) queue.WaitAndProcess(ps5x::platform::Clock::now() + std::chrono::milliseconds(1));
  ps5x::engine::TMachineThread::WaitForAllThreads(10000);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MachinesStartedAndCompleted)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

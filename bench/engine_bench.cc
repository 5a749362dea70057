// Variable store and evaluator throughput.
#include <benchmark/benchmark.h>

#include "engine/machine_repository.h"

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

}  // namespace

BENCHMARK_MAIN();

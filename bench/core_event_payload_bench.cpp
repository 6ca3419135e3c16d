// Event validation runs before every append to the event log.
#include <benchmark/benchmark.h>

#include "core/event_payload/validation.hpp"

namespace {

using kiv::core::Json;
using kiv::core::event_payload::validate_new_event;

std::string words(size_t n) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += (s.size() % 100 == 99) ? ' ' : 'a';
  return s;
}

void BM_ValidateSessionEnded(benchmark::State& state) {
  const Json payload = {{"status", "completed"},
                        {"closed_claim_ids", {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01BX5ZZKBKACTAV9WEVGEMMVRZ"}},
                        {"last_checkpoint_id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}};
  for (auto _ : state)
    benchmark::DoNotOptimize(validate_new_event("session.ended", "normal", "session ended", payload));
}
BENCHMARK(BM_ValidateSessionEnded);

// A caller-defined payload near its 1 MiB cap: schema, one write, secret screen.
void BM_ValidateGenericNearCap(benchmark::State& state) {
  const Json payload = {{"stdout", words(1000000)}, {"exit_code", 0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(validate_new_event("tool.output", "low", "tool output", payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000000);
}
BENCHMARK(BM_ValidateGenericNearCap)->Unit(benchmark::kMillisecond);

// An oversized payload is refused by measuring, never written or screened.
void BM_RefuseOversized(benchmark::State& state) {
  const Json payload = {{"stdout", words(1000000)}, {"stderr", words(1000000)}};
  for (auto _ : state)
    benchmark::DoNotOptimize(validate_new_event("tool.output", "low", "tool output", payload));
}
BENCHMARK(BM_RefuseOversized)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

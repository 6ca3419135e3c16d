// Costs of trusting a store: the verification that every opening runs, and
// the one-time build of the shipped schema it compares against.
#include <benchmark/benchmark.h>

#include "store/opening/internal/database_setup.hpp"
#include "store/schema/migrate.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"

namespace {

using namespace kiv::store;

void BM_VerifyCurrentSchema(benchmark::State& state) {
  auto handle = schema::migrate(std::move(*opening::internal::open_memory_connection()), false);
  if (!handle) {
    state.SkipWithError("migration failed");
    return;
  }
  for (auto _ : state) {
    auto ok = schema::verify_current_schema(*handle, schema::kSchemaVersion);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyCurrentSchema);

void BM_BuildShippedSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto shipped = schema::build_shipped_schema();
    benchmark::DoNotOptimize(shipped);
  }
}
BENCHMARK(BM_BuildShippedSchema);

void BM_MigrateBlankMemoryStore(benchmark::State& state) {
  for (auto _ : state) {
    auto handle = schema::migrate(std::move(*opening::internal::open_memory_connection()), false);
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_MigrateBlankMemoryStore);

}  // namespace

BENCHMARK_MAIN();

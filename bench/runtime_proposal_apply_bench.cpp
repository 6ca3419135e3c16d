// Cost of applying one approved proposal (a new next_action of one item) to a
// YAML ledger of 2,000 work items (about 1 MiB), next to what such a write
// cannot avoid: one refresh after the same edit, plus as many flushed atomic
// replaces of the ledger's bytes as the application makes (its before and
// after snapshots, its plan and the ledger itself). The target: within 2x.
//
// Each timed apply is preceded, untimed, by the proposal's creation, submit
// and approval at the project's current revision.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "ledger_project.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sources/source_record.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 2000;
// The snapshots, the plan and the ledger.
constexpr int kReplaces = 4;

std::string ledger_text() {
  return bench::half_open_ledger(kItems, "next_action: Start item {} " + std::string(300, 'n'));
}

uint64_t current_revision(store::opening::StoreHandle& store, const std::string& project_id) {
  auto project = store::sources::find_project_by_id(store, project_id);
  bench::check(project, "project");
  return project->project_revision;
}

// An approved proposal of a new next_action for W-00000.
std::string approved_proposal(store::opening::StoreHandle& store, const bench::LedgerProject& p, int step) {
  auto made = runtime::proposal::propose_field_update(
      store, p.root,
      {.changes = core::Json{{"next_action", fmt::format("Step {}", step)}},
       .kind = core::EntityKind::WorkItem,
       .key = bench::work_key(0),
       .intent = "Point at the next step",
       .expected_revision = current_revision(store, p.project_id)});
  bench::check(made, "propose");
  for (auto action : {runtime::proposal::ReviewAction::Submit, runtime::proposal::ReviewAction::Approve}) {
    auto reviewed =
        runtime::proposal::review_proposal(store, p.root,
                                           {.proposal_id = made->proposal.id,
                                            .actor = "bench",
                                            .reason = "Checked",
                                            .expected_revision = current_revision(store, p.project_id),
                                            .action = action});
    bench::check(reviewed, "review");
  }
  return made->proposal.id;
}

void BM_ProposalApply(benchmark::State& state) {
  bench::LedgerProject p(ledger_text());
  store::opening::StoreHandle store = p.open_writer();
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = approved_proposal(store, p, ++step);
    const uint64_t revision = current_revision(store, p.project_id);
    state.ResumeTiming();
    auto applied = runtime::proposal::review_proposal(store, p.root,
                                                      {.proposal_id = id,
                                                       .actor = "bench",
                                                       .reason = "Write it",
                                                       .expected_revision = revision,
                                                       .action = runtime::proposal::ReviewAction::Apply});
    state.PauseTiming();
    bench::check(applied, "apply");
    if (!applied->ok) bench::die("apply: " + applied->error->display());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProposalApply)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refresh after the ledger was changed the way an application changes it.
void BM_RefreshAfterEdit(benchmark::State& state) {
  bench::time_refresh_after_edit(state, ledger_text(), "next_action: Start item 0 ");
}
BENCHMARK(BM_RefreshAfterEdit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flushed atomic replaces of the ledger's bytes the application makes.
void BM_FlushedReplaces(benchmark::State& state) {
  bench::LedgerProject p(ledger_text());
  const std::string bytes = ledger_text();
  const std::filesystem::path target = p.root / "copy.yaml";
  for (auto _ : state) {
    for (int i = 0; i < kReplaces; ++i) bench::check(platform::atomic_replace(target, bytes), "replace");
  }
}
BENCHMARK(BM_FlushedReplaces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The remote workspace over a shared folder, 1,000 files of 4 KiB in 20
// folders: sync into an empty project and publish into an empty store, each
// beside `cp -r` plus `sync -f` of the same tree; status beside
// `find -type f | xargs sha256sum`. Targets: sync and publish within 3x of the
// copy, status within 2x of the hashing. Everything is flushed to disk, as the
// copy's `sync -f` is, so the figures compare like with like.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "workspace/backend/local_store.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/sync.hpp"
#include "workspace/state/exchange_state.hpp"

namespace {

using namespace kiv;
namespace fs = std::filesystem;

// Both publish and sync are checked against this count, and the folder count spreads the files
// evenly: 1000 over 20 gives 50 in each.
constexpr int kFiles = 1000;
constexpr int kFolders = 20;

// Marked noreturn so that check and run can go on to use a result after a failure has been ruled
// out. It ends by std::abort, which runs no destructors.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Takes any result type that converts to bool and whose error has display(), so the process and
// workspace results share one helper.
void check(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

// Two failures are told apart: the command could not be run at all, or it ran and ended with a
// failing status, in which case its standard error is shown. The argument list must not be empty.
// Captured output is capped at 8 MiB (8 << 20 bytes).
void run(const std::vector<std::string>& argv) {
  auto ran = platform::run_captured(argv, {}, {.stdout_cap = size_t{8} << 20});
  check(ran, "run");
  if (!ran->status.success()) die(argv.front() + ": " + ran->stderr_bytes);
}

// The state file lies under the root, so clearing a root, or just its .kiv folder, also makes the
// project forget earlier exchanges. The benchmarks use this to start from nothing.
workspace::config::WorkspaceConfig config_for(const fs::path& root, const fs::path& shared,
                                              const std::string& host) {
  workspace::config::WorkspaceConfig c;
  c.project_key = "bench";
  c.root = root;
  c.host = host;
  c.track = {"notes"};
  c.state_path = root / ".kiv/workspace.json";
  c.config_path = root / "remote_workspace.toml";
  c.store.backend = "local";
  c.store.region = "auto";
  c.store.path = shared;
  c.store.concurrency = 8;
  return c;
}

// The store folder is created first, since the benchmarks may have just removed it. The caller
// gets the loaded context by move and owns it.
workspace::state::ExchangeContext open(const workspace::config::WorkspaceConfig& config) {
  fs::create_directories(*config.store.path);
  auto context = workspace::state::load_state(
      config, std::make_unique<workspace::backend::LocalDirectoryStore>(*config.store.path));
  check(context, "open");
  return std::move(*context);
}

// A source project with the tree, and a store it has published to.
struct Fixture {
  platform::PrivateTempDir dir;
  fs::path source;
  fs::path shared;

  Fixture() {
    auto made = platform::PrivateTempDir::create("kiv-bench-workspace-");
    check(made, "temporary folder");
    dir = std::move(*made);
    source = dir.path() / "source";
    shared = dir.path() / "shared";
    std::string block(4096, 'x');
    for (int i = 0; i < kFiles; ++i) {
      // File 42 becomes notes/f02/n0042.md, as 42 % 20 is 2.
      fs::path file = source / "notes" / fmt::format("f{:02}", i % kFolders) / fmt::format("n{:04}.md", i);
      fs::create_directories(file.parent_path());
      // Eight digits overwrite eight bytes, so the block stays at 4096 bytes while every file gets
      // content of its own. File 42 starts with 00000042.
      block.replace(0, 8, fmt::format("{:08}", i));
      // The stream is a temporary and closes at the end of the statement, so each file is complete
      // before the publish below reads the tree.
      std::ofstream(file, std::ios::binary) << block;
    }
    // Has to come after the files are written: the sync benchmark pulls from this store.
    auto context = open(config_for(source, shared, "source"));
    check(workspace::exchange::publish(context), "publish");
  }
};

const Fixture& fixture() {
  // Built on the first call and then shared. The benchmarks call it ahead of their timing loops,
  // so the cost of writing and publishing the tree is in no figure.
  static const Fixture f;
  return f;
}

void BM_CopyTreeAndFlush(benchmark::State& state) {
  const Fixture& f = fixture();
  fs::path target = f.dir.path() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    // With the target already there, cp puts the tree at copy/notes; without it, copy itself would
    // become the tree.
    fs::create_directories(target);
    state.ResumeTiming();
    run({"cp", "-r", (f.source / "notes").string(), target.string()});
    run({"sync", "-f", target.string()});
  }
}
// Real time, because the work is done in child processes whose CPU time the benchmark's own thread
// does not show.
BENCHMARK(BM_CopyTreeAndFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SyncIntoEmptyProject(benchmark::State& state) {
  const Fixture& f = fixture();
  fs::path target = f.dir.path() / "synced";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    // Opened while the clock is paused, so loading the state is left out and only the sync is
    // measured.
    auto context = open(config_for(target, f.shared, "target"));
    state.ResumeTiming();
    auto report = workspace::exchange::sync(context, target / "infra/handoffs");
    check(report, "sync");
    // A sync that skipped files would look fast; the count makes such a run stop instead of
    // reporting a figure.
    if (report->pulled.size() != kFiles) die("sync pulled too little");
  }
}
BENCHMARK(BM_SyncIntoEmptyProject)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PublishIntoEmptyStore(benchmark::State& state) {
  const Fixture& f = fixture();
  fs::path store = f.dir.path() / "fresh-store";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(store);
    // Emptying the store is not enough: the state left in the source by an earlier publish has to
    // go too, before the context is opened, so that each round starts without a record of one.
    fs::remove_all(f.source / ".kiv");
    auto context = open(config_for(f.source, store, "source"));
    state.ResumeTiming();
    auto report = workspace::exchange::publish(context);
    check(report, "publish");
    if (report->pushed.size() != kFiles) die("publish pushed too little");
  }
}
BENCHMARK(BM_PublishIntoEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HashTreeWithSha256sum(benchmark::State& state) {
  const Fixture& f = fixture();
  // The pipe needs a shell, and the hashes are discarded so that capturing output adds nothing to
  // the time.
  for (auto _ : state)
    run({"sh", "-c",
         fmt::format("find '{}' -type f | xargs sha256sum > /dev/null", (f.source / "notes").string())});
}
BENCHMARK(BM_HashTreeWithSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Status(benchmark::State& state) {
  const Fixture& f = fixture();
  // One context serves all rounds, opened outside the loop, so the figure holds the status call
  // alone.
  auto context = open(config_for(f.source, f.shared, "source"));
  for (auto _ : state) {
    auto report = workspace::exchange::status(context, false);
    check(report, "status");
    // Keeps the report in use, so the compiler cannot treat its result as dead.
    benchmark::DoNotOptimize(report->files.size());
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

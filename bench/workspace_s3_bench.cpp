// Publish through an S3-compatible service: 1,000 files of 4 KiB, concurrency
// 8, into s3rver behind the tests' signature-checking front, beside the AWS
// SDK's S3 client (npm @aws-sdk/client-s3, request checksums only when
// required) putting the same 2,000 objects (content and pointer) 8 at a time to
// the same server in the same run. Target: publish within 1.5x of the SDK.
// Needs node and tests/workspace_s3/node_modules (scripts/install-deps.sh).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/credentials/workspace_credentials.hpp"
#include "workspace/exchange/open_store.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/state/exchange_state.hpp"
#include "workspace/testing/s3_front.hpp"

namespace {

using namespace kiv;
namespace fs = std::filesystem;
namespace testing = kiv::workspace::testing;

constexpr int kFiles = 1000;
constexpr int kFolders = 20;
// Given to both sides, as the store's concurrency and as an argument of the SDK script, so that
// they are compared at equal parallelism.
constexpr int kInFlight = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void check(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

struct Fixture {
  platform::PrivateTempDir dir;
  fs::path source;
  // Optional because the front is started late in the constructor and may fail to start. Once the
  // constructor has finished it holds a value, which config and the benchmarks rely on when they
  // dereference it.
  std::optional<testing::S3Front> front;
  // Counts the rounds of both benchmarks together, so that no two rounds write under the same
  // prefix: publish0, publish1 and so on, with the sdk rounds taking numbers from the same
  // sequence.
  int runs = 0;

  Fixture() {
    auto made = platform::PrivateTempDir::create("kiv-bench-s3-");
    check(made, "temporary folder");
    dir = std::move(*made);
    source = dir.path() / "source";
    std::string block(4096, 'x');
    for (int i = 0; i < kFiles; ++i) {
      fs::path file = source / "notes" / fmt::format("f{:02}", i % kFolders) / fmt::format("n{:04}.md", i);
      fs::create_directories(file.parent_path());
      // Replaces eight bytes by eight digits, which keeps the size at 4096 and makes every file's
      // content different.
      block.replace(0, 8, fmt::format("{:08}", i));
      std::ofstream(file, std::ios::binary) << block;
    }
    // Checked before the front is started, and the SDK benchmark later dereferences the same
    // lookup without a check of its own.
    if (!testing::s3_node_tools()) die("node and tests/workspace_s3/node_modules are needed");
    front = testing::S3Front::start();
    if (!front) die("the S3 test front did not start");
  }

  // Only the prefix differs between calls. State and credentials both lie in the source's .kiv
  // folder, so removing that folder resets both.
  workspace::config::WorkspaceConfig config(const std::string& prefix) const {
    workspace::config::WorkspaceConfig c;
    c.project_key = "bench";
    c.root = source;
    c.host = "source";
    c.track = {"notes"};
    c.state_path = source / ".kiv/workspace.json";
    c.credentials_path = source / ".kiv/workspace-credentials.json";
    c.config_path = source / "remote_workspace.toml";
    c.store.backend = "s3";
    c.store.endpoint = front->endpoint();
    c.store.bucket = std::string(testing::kFrontBucket);
    c.store.region = "us-east-1";
    c.store.prefix = prefix;
    c.store.concurrency = kInFlight;
    return c;
  }
};

Fixture& fixture() {
  // Not const, unlike a fixture that is only read, because each round advances the run counter.
  static Fixture f;
  return f;
}

void BM_PublishThroughS3Front(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the state of the previous round and the credentials with it, which is why they are
    // stored again below before the store is opened.
    fs::remove_all(f.source / ".kiv");
    auto config = f.config(fmt::format("publish{}", f.runs++));
    check(workspace::credentials::store(
              config.credentials_path,
              {std::string(testing::kFrontAccessKey), std::string(testing::kFrontSecretKey), std::nullopt}),
          "credentials");
    // The clock starts before the store is opened and the state loaded, so both are part of the
    // publish figure here.
    state.ResumeTiming();
    auto store = workspace::exchange::open_store(config);
    check(store, "open store");
    // Taken before the owning pointer is moved into load_state. The move hands over ownership and
    // leaves the object where it is, so the count can still be read through this pointer while the
    // context lives.
    workspace::backend::WorkspaceStore* opened = store->get();
    auto context = workspace::state::load_state(config, std::move(*store));
    check(context, "open");
    auto report = workspace::exchange::publish(*context);
    check(report, "publish");
    if (report->pushed.size() != kFiles) die("publish pushed too little");
    // Read inside the loop, while the context is still alive. Each round overwrites the value, so
    // the counter reports the last publish and not a sum.
    requests = opened->request_count();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_PublishThroughS3Front)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The SDK's own time for its puts, without Node's start.
void BM_SdkPutsTheSameObjects(benchmark::State& state) {
  Fixture& f = fixture();
  auto tools = testing::s3_node_tools();
  for (auto _ : state) {
    // The script's arguments are positional: endpoint, bucket, prefix, file count, parallel puts
    // and the two keys. The time limit of 300,000 ms is five minutes for one round.
    auto ran = platform::run_captured(
        {"node", (*tools / "sdk_put.mjs").string(), f.front->endpoint(), std::string(testing::kFrontBucket),
         fmt::format("sdk{}", f.runs++), std::to_string(kFiles), std::to_string(kInFlight),
         std::string(testing::kFrontAccessKey), std::string(testing::kFrontSecretKey)},
        platform::SpawnOptions{.cwd = *tools}, {.timeout = std::chrono::milliseconds(300000)});
    check(ran, "node");
    if (!ran->status.success()) die("sdk_put.mjs: " + ran->stderr_bytes);
    // The script prints milliseconds and the library wants seconds: an output of 1500 becomes 1.5.
    // Output that does not start with a number makes std::stod throw.
    state.SetIterationTime(std::stod(ran->stdout_bytes) / 1000.0);
  }
  // Worked out, not measured: two objects for each of the 1000 files gives 2000, to set beside the
  // count the publish benchmark reads from its store.
  state.counters["requests"] = 2.0 * kFiles;
}
// Manual time makes the library use the value set in each round; otherwise it would report the
// whole life of the node process.
BENCHMARK(BM_SdkPutsTheSameObjects)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

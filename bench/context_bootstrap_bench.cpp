// The L0 bootstrap runs once per fresh process (the host hook and client bind
// start one per session start and resume), so this driver times fresh
// processes rather than a warm loop. For each fixture it builds a project
// once, then starts itself 20 times in child mode; each child opens the store,
// refreshes the unchanged sources and takes the read snapshot (the floor), then
// does the bootstrap's own part: the checkpoint, hand-off and execution reads,
// the rendering, the secret scans, the token count (which loads the rank
// table) and the hash. The parent prints the median and p95 of the whole
// process, of the floor and of the bootstrap's own part, and the peak RSS
// beside the size of the store the snapshot copies.
//
//   context_bootstrap_bench [runs]
//
// Fixtures: small (50 work items, 20 rules, 200 KB of ledgers, 500 events) and
// medium (2,000 work items, 400 rules, 8 MB of ledgers, 20,000 events).
#include <fmt/format.h>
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
#include <string>
#include <vector>

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/bootstrap_text.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "context/budget/token_count.hpp"
#include "core/secrets/findings.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/store_open.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bootstrap = kiv::context::bootstrap;
using Clock = std::chrono::steady_clock;

struct FixtureSize {
  const char* name;
  int work_items;
  int rules;
  size_t ledger_bytes;
  int events;
};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// YAML ledgers of the given total size, a Markdown rules document, and the events.
void build_fixture(const fs::path& root, const FixtureSize& size) {
  const int files = std::max(1, static_cast<int>(size.ledger_bytes / (1 << 20)));
  const int per_file = size.work_items / files;
  const size_t per_item = size.ledger_bytes / static_cast<size_t>(size.work_items);
  std::string manifest = "[project]\nname = \"bench\"\n";
  for (int f = 0; f < files; ++f) {
    std::string ledger = "work_items:\n";
    for (int i = f * per_file; i < (f + 1) * per_file; ++i) {
      std::string head = fmt::format(
          "  - id: W-{:05}\n    title: \"Item {} of the ledger\"\n    status: {}\n    milestone: M1\n"
          "    next_action: \"continue\"\n    summary: \"",
          i, i, i == 0 ? "in_progress" : "planned");
      ledger += head + std::string(per_item > head.size() + 3 ? per_item - head.size() - 3 : 1, 's') + "\"\n";
    }
    std::string name = fmt::format("ledger{:02}.yaml", f);
    write(root / name, ledger);
    manifest += fmt::format(
        "\n[[sources]]\ndomain = \"ledger\"\nrole = \"{}\"\npath = \"{}\"\nadapter = \"yaml-ledger-v1\"\n",
        f == 0 ? "primary" : "supporting", name);
  }
  std::string rules;
  for (int r = 0; r < size.rules; ++r)
    rules += fmt::format("# Rule {}\n\nSeverity: hard\n\nKeep invariant {} whatever the change.\n\n", r, r);
  write(root / "rules.md", rules);
  manifest +=
      "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\n"
      "adapter = \"markdown-rules-v1\"\n";
  write(root / ".kiv/project.toml", manifest);

  const fs::path db = root / ".kiv/state.db";
  if (!kiv::store::opening::open_for_migration(db)) die("cannot create the store");
  auto store = kiv::store::opening::open_for_write(db);
  if (!store) die("cannot open the store");
  auto snapshot = kiv::source::snapshot::refresh_and_snapshot(*store, root);
  if (!snapshot || !snapshot->projection_summary.ok) die("first refresh failed");
  const std::string project = snapshot->projection_summary.project_id;
  uint64_t revision = snapshot->projection_summary.project_revision;
  for (int e = 0; e < size.events; ++e) {
    auto written = kiv::store::events::append_custom_event(
        *store, project, revision, kiv::store::events::new_event("bench.note", fmt::format("note {}", e)));
    if (!written) die("event append failed: " + written.error().display());
    ++revision;
  }
}

// One bootstrap's worth of work; prints "<floor us> <own us> <store reads us> <token count us>".
int run_child(const fs::path& root) {
  const auto start = Clock::now();
  bootstrap::BootstrapRequest request{std::nullopt, std::nullopt, std::nullopt, 5000};
  if (!bootstrap::check_request(request)) return 1;
  auto store = kiv::store::opening::open_for_write(root / ".kiv/state.db");
  if (!store) return 1;
  auto snapshot = kiv::source::snapshot::refresh_and_snapshot(*store, fs::canonical(root));
  if (!snapshot) return 1;
  const auto floor_end = Clock::now();

  const std::string project = snapshot->projection_summary.project_id;
  bootstrap::StoreBootstrapReads reads(snapshot->snapshot_store);
  auto work_id = snapshot->snapshot_store.connection.query_value<std::string>(
      "SELECT id FROM work_items WHERE project_id=?1 AND external_key='W-00000'", project);
  if (!work_id) return 1;
  auto executions = reads.list_registered_executions(project, *work_id);
  auto previous = reads.latest_workstream_checkpoint(project, *work_id, std::nullopt);
  if (!executions || !previous) return 1;
  const auto reads_end = Clock::now();

  bootstrap::Bootstrap record;
  record.project_id = project;
  record.project_key = "bench";
  record.project_name = "bench";
  record.project_revision = snapshot->projection_summary.project_revision;
  record.selection_basis = "source_current";
  record.checkpoint_origin = "none";
  record.executions = std::move(*executions);
  record.complete = true;
  auto text = bootstrap::render_bootstrap_text(record, std::nullopt);
  if (!text) return 1;
  auto findings = kiv::core::secrets::find_findings(text->text);
  const auto tokens_start = Clock::now();
  uint64_t tokens = kiv::context::budget::count_tokens(text->text);
  const auto tokens_end = Clock::now();
  std::string hash =
      bootstrap::bootstrap_context_hash(request, record, text->text, std::nullopt, kiv::core::Json::array());
  const auto end = Clock::now();
  if (tokens == 0 || hash.size() != 64 || !findings.empty()) return 1;
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::printf("%lld %lld %lld %lld\n", static_cast<long long>(us(floor_end - start)),
              static_cast<long long>(us(end - floor_end)), static_cast<long long>(us(reads_end - floor_end)),
              static_cast<long long>(us(tokens_end - tokens_start)));
  return 0;
}

struct ChildRun {
  double wall_ms = 0;
  double floor_ms = 0;
  double own_ms = 0;
  double reads_ms = 0;
  double tokens_ms = 0;
  long max_rss_kib = 0;
};

ChildRun spawn_child(const std::string& self, const fs::path& root) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string root_text = root.string();
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--child"), root_text.data(),
                             nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  long long floor_us = 0, own_us = 0, reads_us = 0, tokens_us = 0;
  if (std::sscanf(text.c_str(), "%lld %lld %lld %lld", &floor_us, &own_us, &reads_us, &tokens_us) != 4)
    die("child printed nothing");
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          floor_us / 1000.0,
          own_us / 1000.0,
          reads_us / 1000.0,
          tokens_us / 1000.0,
          usage.ru_maxrss};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return run_child(argv[2]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const FixtureSize sizes[] = {{"small", 50, 20, 200 * 1024, 500}, {"medium", 2000, 400, 8 << 20, 20000}};
  for (const FixtureSize& size : sizes) {
    auto dir = kiv::platform::PrivateTempDir::create("kiv-bootstrap-bench-");
    if (!dir) die("temp dir");
    const fs::path root = fs::canonical(dir->path());
    build_fixture(root, size);
    const double store_mib = static_cast<double>(fs::file_size(root / ".kiv/state.db")) / (1 << 20);
    spawn_child(self, root);  // page cache warm, as on a machine that just ran the agent
    std::vector<double> wall, floor, own, reads, tokens, rss;
    for (int i = 0; i < runs; ++i) {
      ChildRun r = spawn_child(self, root);
      wall.push_back(r.wall_ms);
      floor.push_back(r.floor_ms);
      own.push_back(r.own_ms);
      reads.push_back(r.reads_ms);
      tokens.push_back(r.tokens_ms);
      rss.push_back(static_cast<double>(r.max_rss_kib) / 1024.0);
    }
    fmt::print(
        "{:<6} runs={} store={:.1f} MiB | process median {:.1f} ms p95 {:.1f} ms | floor median {:.1f} ms "
        "p95 "
        "{:.1f} ms | own median {:.2f} ms p95 {:.2f} ms (store reads {:.2f} ms, token count with table load "
        "{:.2f} "
        "ms) | peak RSS max {:.1f} MiB\n",
        size.name, runs, store_mib, percentile(wall, 0.5), percentile(wall, 0.95), percentile(floor, 0.5),
        percentile(floor, 0.95), percentile(own, 0.5), percentile(own, 0.95), percentile(reads, 0.5),
        percentile(tokens, 0.5), percentile(rss, 1.0));
  }
  return 0;
}

// The L0 bootstrap runs once per fresh process (the host hook and client bind
// start one per session start and resume), so this driver times fresh
// processes rather than a warm loop. For each fixture it builds a project
// once, then starts itself in child mode, 20 times each way:
//
// - "bootstrap": opens the store and calls the real `build_bootstrap` (source
//   refresh, the one store copy, work selection, rule context, checkpoint and
//   execution reads, reviewed-content and secret checks, token count, hash).
//   Its reads go through timing wrappers, so the run reports how long it took
//   to reach the snapshot, how long the resolution over it took, and how much
//   of that the store calls took.
// - "floor": opens the store, refreshes and copies it, and loads the token
//   rank table (a first count of the bootstrap's text), each timed alone.
//
// The bootstrap's own share is the resolution less its store calls and less
// the rank-table load the floor measured, in wall time and in process CPU
// time (which a loaded machine stretches less). Peak RSS is the child's,
// beside the size of the store copy.
//
//   context_bootstrap_bench [runs]
//   context_bootstrap_bench --fixture <empty dir> small|medium
//
// The second form builds one fixture and keeps it, so a profiler can run a child
// (`--child bootstrap <dir>`) on it.
//
// Fixtures: small (50 work items, 20 rules, 200 KB of ledgers, 500 events) and
// medium (2,000 work items, 400 rules, 8 MB of ledgers, 20,000 events); one
// active session of the agent on the in-progress item; sources unchanged
// between runs.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "context/budget/token_count.hpp"
#include "core/secrets/findings.hpp"
#include "fresh_process.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "timed_context_reads.hpp"

namespace {

namespace fs = std::filesystem;
namespace bootstrap = kiv::context::bootstrap;
using kiv::core::Result;
using Clock = std::chrono::steady_clock;
using kiv::bench::CallTotals;
using kiv::bench::CpuClock;

constexpr const char* kAgent = "bench-agent";
constexpr uint64_t kBudget = 8000;
// Where a bootstrap child leaves its text, for the floor to count: the table pages a first count
// touches depend on the text.
constexpr const char* kTextFile = "bench-bootstrap-text";

struct FixtureSize {
  const char* name;
  int work_items;
  int rules;
  size_t ledger_bytes;
  int events;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void must(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

long long micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// YAML ledgers of the given total size (one in-progress item), a rules
// document, the events, and the agent's session on the in-progress item.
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
    write_file(root / name, ledger);
    manifest += fmt::format(
        "\n[[sources]]\ndomain = \"ledger\"\nrole = \"{}\"\npath = \"{}\"\nadapter = \"yaml-ledger-v1\"\n",
        f == 0 ? "primary" : "supporting", name);
  }
  // One rule in twenty binds every item hard (the bootstrap shows it), one in
  // twenty is soft project-wide, the rest bind other work items only.
  std::string rules;
  for (int r = 0; r < size.rules; ++r) {
    std::string attributes = r % 20 == 0   ? "severity=hard scope=project value=*"
                             : r % 20 == 1 ? "severity=soft scope=project value=*"
                                           : fmt::format("severity=hard scope=work_item value=W-{:05}", r);
    rules += fmt::format("# Rule {} {{{}}}\n\nKeep invariant {} whatever the change.\n\n", r, attributes, r);
  }
  write_file(root / "rules.md", rules);
  manifest +=
      "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\n"
      "adapter = \"markdown-rules-v1\"\n";
  write_file(root / ".kiv/project.toml", manifest);

  const fs::path db = root / kiv::source::snapshot::kStoreRelativePath;
  must(kiv::store::opening::open_for_migration(db), "create the store");
  auto store = kiv::store::opening::open_for_write(db);
  must(store, "open the store");
  auto snapshot = kiv::source::snapshot::refresh_and_snapshot(*store, root);
  must(snapshot, "first refresh");
  if (!snapshot->projection_summary.ok) die("first refresh reported issues");
  const std::string project = snapshot->projection_summary.project_id;
  uint64_t revision = snapshot->projection_summary.project_revision;

  // The events in one transaction; each moves the project revision by one, as an append would.
  auto& c = store->connection;
  must(c.exec("BEGIN IMMEDIATE"), "begin");
  for (int e = 1; e <= size.events; ++e) {
    must(c.execute("INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
                   "project_revision,created_at) VALUES(?1,?2,NULL,'bench.note','normal',?3,'{}',?4,?5)",
                   fmt::format("01J{:023}", e), project, fmt::format("note {}", e),
                   static_cast<int64_t>(revision + static_cast<uint64_t>(e)), static_cast<int64_t>(e)),
         "insert event");
  }
  revision += static_cast<uint64_t>(size.events);
  must(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", static_cast<int64_t>(revision),
                 project),
       "move the revision");
  must(c.exec("COMMIT"), "commit");

  kiv::store::sessions::SessionStartRequest start{std::nullopt,  std::nullopt, kAgent, "bench-provider",
                                                  "bench-model", "W-00000",    false};
  must(kiv::store::sessions::start_session_entry(*store, project, revision, start), "start the session");
  must(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

int64_t copy_bytes(kiv::store::opening::StoreHandle& copy) {
  auto pages = copy.connection.query_value<int64_t>("PRAGMA page_count");
  auto page = copy.connection.query_value<int64_t>("PRAGMA page_size");
  return pages && page ? *pages * *page : -1;
}

// One real bootstrap; prints "<open us> <to snapshot us> <resolution us> <store calls us> <copy bytes>
// <secret scan us> <token count us> <resolution cpu us> <store calls cpu us>", then "<call> <us>" per
// store call. The scan and the count are timed again over the finished text, as a guide to where the
// own share goes.
int run_bootstrap_child(const fs::path& root) {
  const auto start = Clock::now();
  auto store = kiv::store::opening::open_for_write(root / kiv::source::snapshot::kStoreRelativePath);
  if (!store) return 1;
  const auto opened = Clock::now();
  Clock::time_point snapshot_taken;
  CpuClock::time_point snapshot_cpu;
  CallTotals store_calls;
  int64_t copy_size = -1;
  auto timed_reads = [&](kiv::store::opening::StoreHandle& copy) -> Result<bootstrap::SnapshotReads> {
    snapshot_taken = Clock::now();
    snapshot_cpu = CpuClock::now();
    copy_size = copy_bytes(copy);
    auto made = bootstrap::store_snapshot_reads(copy);
    if (!made) return made;
    bootstrap::SnapshotReads timed;
    timed.context = std::make_unique<kiv::bench::TimedContextReads>(std::move(made->context), store_calls);
    timed.bootstrap =
        std::make_unique<kiv::bench::TimedBootstrapReads>(std::move(made->bootstrap), store_calls);
    return timed;
  };
  auto built =
      bootstrap::build_bootstrap(*store, root, {std::nullopt, std::nullopt, kAgent, kBudget}, timed_reads);
  const auto end = Clock::now();
  const auto end_cpu = CpuClock::now();
  if (!built) {
    std::fprintf(stderr, "bootstrap failed: %s\n", built.error().display().c_str());
    return 1;
  }
  const bootstrap::Bootstrap& b = built->context;
  if (!b.work || b.selection_basis != "session" || !b.session || b.critical_rules.empty()) {
    std::fprintf(stderr, "unexpected bootstrap:\n%s\n", built->rendered_context.c_str());
    return 1;
  }
  const auto scan_start = Clock::now();
  const size_t findings = kiv::core::secrets::find_findings(built->rendered_context).size();
  const auto count_start = Clock::now();
  const uint64_t tokens = kiv::context::budget::detail::count_tokens_uncached(built->rendered_context);
  const auto count_end = Clock::now();
  if (tokens != built->token_estimate) return 1;
  write_file(root / kTextFile, built->rendered_context);
  std::printf("%lld %lld %lld %lld %lld %lld %lld %lld %lld %lld\n", micros(opened - start),
              micros(snapshot_taken - opened), micros(end - snapshot_taken), micros(store_calls.total),
              static_cast<long long>(copy_size), micros(count_start - scan_start),
              micros(count_end - count_start), micros(end_cpu - snapshot_cpu), micros(store_calls.total_cpu),
              static_cast<long long>(kiv::bench::own_peak_rss_mib() * 1024.0));
  for (const auto& [call, spent] : store_calls.by_call) std::printf("%s %lld\n", call.c_str(), micros(spent));
  return findings == 0 ? 0 : 1;
}

// The floor alone; prints "<open us> <refresh and snapshot us> <rank table load us> <its cpu us>". The
// rank table is loaded by a first count of the text an earlier bootstrap child left.
int run_floor_child(const fs::path& root) {
  const auto start = Clock::now();
  auto store = kiv::store::opening::open_for_write(root / kiv::source::snapshot::kStoreRelativePath);
  if (!store) return 1;
  const auto opened = Clock::now();
  auto snapshot = kiv::source::snapshot::refresh_and_snapshot(*store, root);
  if (!snapshot) return 1;
  std::ifstream in(root / kTextFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto copied = Clock::now();
  const auto copied_cpu = CpuClock::now();
  uint64_t tokens = kiv::context::budget::count_tokens(text);
  const auto loaded = Clock::now();
  const auto loaded_cpu = CpuClock::now();
  if (tokens == 0) return 1;
  std::printf("%lld %lld %lld %lld\n", micros(opened - start), micros(copied - opened),
              micros(loaded - copied), micros(loaded_cpu - copied_cpu));
  return 0;
}

struct ChildRun {
  double wall_ms = 0;
  std::vector<double> figures_ms;          // the child's first line, in milliseconds (bytes left as printed)
  std::map<std::string, double> calls_ms;  // the lines after it
  double cpu_ms = 0;                       // user and system time of the whole process
};

ChildRun spawn_child(const std::string& self, const fs::path& root, const char* mode) {
  std::optional<kiv::bench::ProcessRun> process =
      kiv::bench::run_fresh_process({self, "--child", mode, root.string()});
  if (!process) die(fmt::format("{} child failed", mode));
  ChildRun run;
  run.wall_ms = process->wall_ms;
  run.cpu_ms = process->cpu_ms;
  const std::string& text = process->output;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  for (long long v = 0; first >> v;) run.figures_ms.push_back(static_cast<double>(v) / 1000.0);
  while (std::getline(lines, line)) {
    std::istringstream call(line);
    std::string name;
    long long us = 0;
    if (call >> name >> us) run.calls_ms[name] = static_cast<double>(us) / 1000.0;
  }
  if (run.figures_ms.empty()) die(fmt::format("{} child printed nothing", mode));
  return run;
}

using kiv::bench::percentile;

std::string spread(const std::vector<double>& values) {
  return fmt::format("median {:.2f} p95 {:.2f}", percentile(values, 0.5), percentile(values, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") {
    const std::string mode = argv[2];
    if (mode == "bootstrap") return run_bootstrap_child(argv[3]);
    if (mode == "floor") return run_floor_child(argv[3]);
    return 2;
  }
  const FixtureSize sizes[] = {{"small", 50, 20, 200 * 1024, 500}, {"medium", 2000, 400, 8 << 20, 20000}};
  if (argc == 4 && std::string(argv[1]) == "--fixture") {
    for (const FixtureSize& size : sizes)
      if (argv[3] == std::string(size.name)) {
        const fs::path root = fs::absolute(argv[2]);
        build_fixture(root, size);
        fmt::print("{} --child bootstrap {}\n", fs::canonical("/proc/self/exe").string(), root.string());
        return 0;
      }
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const FixtureSize& size : sizes) {
    auto dir = kiv::platform::PrivateTempDir::create("kiv-bootstrap-bench-");
    if (!dir) die("temp dir");
    const fs::path root = fs::canonical(dir->path());
    build_fixture(root, size);
    // Page cache warm, as on a machine that just ran the agent.
    spawn_child(self, root, "bootstrap");
    spawn_child(self, root, "floor");

    std::vector<double> wall, cpu, open, to_snapshot, resolution, store_calls, rss;
    std::vector<double> resolution_cpu, store_calls_cpu, secret_scan, token_count;
    std::vector<double> floor_wall, floor_cpu, floor_open, floor_snapshot, table_load, table_load_cpu;
    std::map<std::string, std::vector<double>> calls;
    double copy_mib = 0;
    for (int i = 0; i < runs; ++i) {  // interleaved, so load on the machine hits both alike
      ChildRun b = spawn_child(self, root, "bootstrap");
      ChildRun f = spawn_child(self, root, "floor");
      if (b.figures_ms.size() != 10 || f.figures_ms.size() != 4) die("child output malformed");
      wall.push_back(b.wall_ms);
      cpu.push_back(b.cpu_ms);
      open.push_back(b.figures_ms[0]);
      to_snapshot.push_back(b.figures_ms[1]);
      resolution.push_back(b.figures_ms[2]);
      store_calls.push_back(b.figures_ms[3]);
      copy_mib = b.figures_ms[4] * 1000.0 / (1 << 20);
      secret_scan.push_back(b.figures_ms[5]);
      token_count.push_back(b.figures_ms[6]);
      resolution_cpu.push_back(b.figures_ms[7]);
      store_calls_cpu.push_back(b.figures_ms[8]);
      for (const auto& [call, ms] : b.calls_ms) calls[call].push_back(ms);
      rss.push_back(b.figures_ms[9] * 1000.0 / 1024.0);  // printed in KiB
      floor_wall.push_back(f.wall_ms);
      floor_cpu.push_back(f.cpu_ms);
      floor_open.push_back(f.figures_ms[0]);
      floor_snapshot.push_back(f.figures_ms[1]);
      table_load.push_back(f.figures_ms[2]);
      table_load_cpu.push_back(f.figures_ms[3]);
    }
    const double table = percentile(table_load, 0.5);
    const double table_cpu = percentile(table_load_cpu, 0.5);
    std::vector<double> own, own_cpu;
    for (size_t i = 0; i < resolution.size(); ++i) {
      own.push_back(resolution[i] - store_calls[i] - table);
      own_cpu.push_back(resolution_cpu[i] - store_calls_cpu[i] - table_cpu);
    }
    const double peak = percentile(rss, 1.0);
    fmt::print("{} ({} runs, {} work items, {} rules, {} events)\n", size.name, runs, size.work_items,
               size.rules, size.events);
    fmt::print("  bootstrap process      {} ms (cpu {} ms)\n", spread(wall), spread(cpu));
    fmt::print("    store open           {} ms\n", spread(open));
    fmt::print("    refresh + copy       {} ms\n", spread(to_snapshot));
    fmt::print("    resolution           {} ms (store calls {} ms)\n", spread(resolution),
               spread(store_calls));
    fmt::print("      cpu                {} ms (store calls {} ms)\n", spread(resolution_cpu),
               spread(store_calls_cpu));
    for (const auto& [call, ms] : calls) fmt::print("      {:<28} {} ms\n", call, spread(ms));
    fmt::print("  floor process          {} ms (cpu {} ms)\n", spread(floor_wall), spread(floor_cpu));
    fmt::print("    store open           {} ms\n", spread(floor_open));
    fmt::print("    refresh + copy       {} ms\n", spread(floor_snapshot));
    fmt::print("    rank table load      {} ms (cpu {} ms)\n", spread(table_load), spread(table_load_cpu));
    fmt::print("  own share beyond floor {} ms, cpu {} ms (resolution - store calls - rank table load)\n",
               spread(own), spread(own_cpu));
    fmt::print("    of which, timed again over the finished text: secret scan {} ms, token count {} ms\n",
               spread(secret_scan), spread(token_count));
    fmt::print("  peak RSS {:.1f} MiB, store copy {:.1f} MiB, copy + 32 MiB = {:.1f} MiB ({})\n", peak,
               copy_mib, copy_mib + 32, peak <= copy_mib + 32 ? "within" : "over");
  }
  return 0;
}

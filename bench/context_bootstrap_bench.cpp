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
#include <ctime>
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

namespace {

namespace fs = std::filesystem;
namespace bootstrap = kiv::context::bootstrap;
namespace reads = kiv::context::reads;
using kiv::core::Result;
using kiv::core::Status;
using Clock = std::chrono::steady_clock;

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

// CPU time of the whole process, which the load of a shared machine stretches less than wall time.
struct CpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<CpuClock>;
  static time_point now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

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

// Store call times of one run: the total and each call's own share.
struct CallTotals {
  Clock::duration total{};
  CpuClock::duration total_cpu{};
  std::map<std::string, Clock::duration> by_call;
};

// Adds the time of one call to the totals.
class CallTimer {
 public:
  CallTimer(CallTotals& totals, const char* call)
      : totals_(totals), call_(call), start_(Clock::now()), cpu_start_(CpuClock::now()) {}
  ~CallTimer() {
    const Clock::duration spent = Clock::now() - start_;
    totals_.total += spent;
    totals_.total_cpu += CpuClock::now() - cpu_start_;
    totals_.by_call[call_] += spent;
  }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  CallTotals& totals_;
  const char* call_;
  Clock::time_point start_;
  CpuClock::time_point cpu_start_;
};

// The store's context reads, timed.
class TimedContextReads final : public reads::ContextReads {
 public:
  TimedContextReads(std::unique_ptr<reads::ContextReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  Result<reads::ProjectRecord> find_project_by_id(const std::string& p) override {
    CallTimer t(total_, "find_project_by_id");
    return inner_->find_project_by_id(p);
  }
  Result<std::vector<kiv::context::values::SourceRecord>> list_active_sources(const std::string& p) override {
    CallTimer t(total_, "list_active_sources");
    return inner_->list_active_sources(p);
  }
  Result<reads::SourcedWorkItem> find_work_item_by_key(const std::string& p, const std::string& k) override {
    CallTimer t(total_, "find_work_item_by_key");
    return inner_->find_work_item_by_key(p, k);
  }
  Result<reads::SourcedWorkItem> work_external_key(const std::string& p, const std::string& id) override {
    CallTimer t(total_, "work_external_key");
    return inner_->work_external_key(p, id);
  }
  Result<std::vector<reads::SourcedWorkItem>> list_work_items(const std::string& p) override {
    CallTimer t(total_, "list_work_items");
    return inner_->list_work_items(p);
  }
  Result<std::vector<kiv::context::values::RuleApplicability>> list_rules(
      const std::string& p, const kiv::context::request::WorkScope& scope) override {
    CallTimer t(total_, "list_rules");
    return inner_->list_rules(p, scope);
  }
  Status verify_reviewed_output(const kiv::core::Json& value) override {
    CallTimer t(total_, "verify_reviewed_output");
    return inner_->verify_reviewed_output(value);
  }
  Status verify_reviewed_items(const std::string& p, const std::vector<kiv::context::budget::EntityRef>& e,
                               const std::string& text) override {
    CallTimer t(total_, "verify_reviewed_items");
    return inner_->verify_reviewed_items(p, e, text);
  }
  Result<reads::CheckedBranch> load_branch_checked(const std::string& p, const std::string& b) override {
    CallTimer t(total_, "load_branch_checked");
    return inner_->load_branch_checked(p, b);
  }
  Result<reads::SessionRecord> load_session(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "load_session");
    return inner_->load_session(p, s);
  }
  Result<reads::SessionRecord> select_active_session(const std::string& p,
                                                     const std::optional<std::string>& s,
                                                     const std::optional<std::string>& w,
                                                     const std::optional<std::string>& a,
                                                     const std::optional<std::string>& b) override {
    CallTimer t(total_, "select_active_session");
    return inner_->select_active_session(p, s, w, a, b);
  }
  Result<bool> catalog_is_source_mode(const std::string& p) override {
    CallTimer t(total_, "catalog_is_source_mode");
    return inner_->catalog_is_source_mode(p);
  }
  Result<std::vector<reads::WorkstreamCatalogEntry>> read_workstream_catalog(const std::string& p) override {
    CallTimer t(total_, "read_workstream_catalog");
    return inner_->read_workstream_catalog(p);
  }
  // Reads through the scoped read are not timed; the fixtures have no workstreams.
  Result<std::unique_ptr<reads::ScopedRead>> open_scoped_read(const std::string& p,
                                                              const reads::ReadPrincipal& principal,
                                                              const reads::ScopedReadBinding& binding,
                                                              uint64_t limit) override {
    CallTimer t(total_, "open_scoped_read");
    return inner_->open_scoped_read(p, principal, binding, limit);
  }

 private:
  std::unique_ptr<reads::ContextReads> inner_;
  CallTotals& total_;
};

// The bootstrap's own store reads, timed.
class TimedBootstrapReads final : public bootstrap::BootstrapReads {
 public:
  TimedBootstrapReads(std::unique_ptr<bootstrap::BootstrapReads> inner, CallTotals& total)
      : inner_(std::move(inner)), total_(total) {}
  using Checkpoint = std::optional<bootstrap::CheckpointRecord>;
  using Executions = std::vector<kiv::store::executions::Execution>;
  using Branch = std::optional<std::string>;

  Result<Checkpoint> latest_session_checkpoint(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "latest_session_checkpoint");
    return inner_->latest_session_checkpoint(p, s);
  }
  Result<Checkpoint> received_handoff_checkpoint(const std::string& p, const std::string& s) override {
    CallTimer t(total_, "received_handoff_checkpoint");
    return inner_->received_handoff_checkpoint(p, s);
  }
  Result<Checkpoint> latest_workstream_checkpoint(const std::string& p, const std::string& w,
                                                  const Branch& b) override {
    CallTimer t(total_, "latest_workstream_checkpoint");
    return inner_->latest_workstream_checkpoint(p, w, b);
  }
  Result<Executions> list_registered_executions(const std::string& p, const std::string& w) override {
    CallTimer t(total_, "list_registered_executions");
    return inner_->list_registered_executions(p, w);
  }
  Result<bootstrap::ScopedWorkstream> scoped_workstream(reads::ScopedRead& s) override {
    CallTimer t(total_, "scoped_workstream");
    return inner_->scoped_workstream(s);
  }
  Result<std::optional<std::string>> catalog_source(reads::ScopedRead& s) override {
    CallTimer t(total_, "catalog_source");
    return inner_->catalog_source(s);
  }
  Result<Checkpoint> session_recovery_checkpoint(reads::ScopedRead& s, const std::string& id) override {
    CallTimer t(total_, "session_recovery_checkpoint");
    return inner_->session_recovery_checkpoint(s, id);
  }
  Result<Checkpoint> resolve_work_checkpoint(reads::ScopedRead& s, const std::string& k,
                                             const Branch& b) override {
    CallTimer t(total_, "resolve_work_checkpoint");
    return inner_->resolve_work_checkpoint(s, k, b);
  }
  Result<Executions> resolve_session_executions(reads::ScopedRead& s, const std::string& k,
                                                const Branch& b) override {
    CallTimer t(total_, "resolve_session_executions");
    return inner_->resolve_session_executions(s, k, b);
  }
  Result<std::optional<uint64_t>> resolve_owned_work(reads::ScopedRead& s, const std::string& k) override {
    CallTimer t(total_, "resolve_owned_work");
    return inner_->resolve_owned_work(s, k);
  }

 private:
  std::unique_ptr<bootstrap::BootstrapReads> inner_;
  CallTotals& total_;
};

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
    timed.context = std::make_unique<TimedContextReads>(std::move(made->context), store_calls);
    timed.bootstrap = std::make_unique<TimedBootstrapReads>(std::move(made->bootstrap), store_calls);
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
  std::printf("%lld %lld %lld %lld %lld %lld %lld %lld %lld\n", micros(opened - start),
              micros(snapshot_taken - opened), micros(end - snapshot_taken), micros(store_calls.total),
              static_cast<long long>(copy_size), micros(count_start - scan_start),
              micros(count_end - count_start), micros(end_cpu - snapshot_cpu), micros(store_calls.total_cpu));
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
  double max_rss_mib = 0;
  double cpu_ms = 0;  // user and system time of the whole process
};

ChildRun spawn_child(const std::string& self, const fs::path& root, const char* mode) {
  std::optional<kiv::bench::ProcessRun> process =
      kiv::bench::run_fresh_process({self, "--child", mode, root.string()});
  if (!process) die(fmt::format("{} child failed", mode));
  ChildRun run;
  run.wall_ms = process->wall_ms;
  run.max_rss_mib = process->max_rss_mib;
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const FixtureSize sizes[] = {{"small", 50, 20, 200 * 1024, 500}, {"medium", 2000, 400, 8 << 20, 20000}};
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
      if (b.figures_ms.size() != 9 || f.figures_ms.size() != 4) die("child output malformed");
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
      rss.push_back(b.max_rss_mib);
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

// The L1 work context compile runs once per fresh process (`kiv context
// compile`, work prepare), so this driver times fresh processes. For each
// fixture it builds a project once, then starts itself 20 times in child mode;
// each child opens the store, loads the token rank table alone (timed), and
// runs one compile_context whose refresh-and-copy step is timed apart (the
// floor). Every read the compile makes over the copy goes through a timing
// wrapper. The parent prints the median and p95 of the whole process, of the
// floor, of the rank-table load, of the rest of the compile (the context layer
// with the store reads over the copy), of the store calls (each apart) and of
// the context layer's own share (the rest less the store calls; goal payloads
// are read inside it), the chunk count and the peak RSS (each child's own, from
// /proc: the kernel's figure for a child also holds the parent's) beside the size of the
// store the copy holds. Last, 16 compiles run at once in one process, each on
// its own store handle; their hashes must agree.
//
//   context_compile_bench [runs]
//   context_compile_bench --fixture <empty dir> small|full
//
// The second form builds one fixture and keeps it, printing the child command
// line a profiler can run on it.
//
// Fixtures: small (50 work items, 20 rules, 10 decisions, 50 evidence, 10 goals,
// 200 KB of ledgers, 500 events) and full (2,000 work items, 400 rules, 200
// decisions, 1,000 evidence, 100 goals, 8 MB of ledgers, 20,000 events). Both
// compile with a checkpoint 200 revisions back and a budget of 32,000.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/budget/token_count.hpp"
#include "context/compile/compile_context.hpp"
#include "context/delta/store_delta_reads.hpp"
#include "context/reads/store_context_reads.hpp"
#include "core/codec/record.hpp"
#include "fresh_process.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/opening/store_open.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "timed_context_reads.hpp"

namespace {

namespace fs = std::filesystem;
namespace compile = kiv::context::compile;
using Clock = std::chrono::steady_clock;
using kiv::bench::CpuClock;

struct FixtureSize {
  const char* name;
  int work_items;
  int rules;
  int decisions;
  int evidence;
  int goals;
  size_t ledger_bytes;
  int events;
};

constexpr uint64_t kBudget = 32000;
constexpr int kCheckpointBack = 200;
// The commit the evidence was recorded at and the compile asks about: bound evidence is current.
const std::string kSourceSha(40, 'b');

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void check(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

// Fixed ids: "01J" and 23 digits read as a ULID.
std::string fixed_id(int base, int i) {
  return fmt::format("01J{:023}", static_cast<uint64_t>(base) * 100000 + static_cast<uint64_t>(i));
}

std::string work_key(int i) {
  return fmt::format("W-{:05}", i);
}

// YAML ledgers of the given size (the first item in progress, the goals in the
// primary one), a Markdown rules document, decisions and evidence bound to the
// current item, the events, a session with a checkpoint 200 revisions back.
// Returns the checkpoint id.
std::string build_fixture(const fs::path& root, const FixtureSize& size) {
  const int files = std::max(1, static_cast<int>(size.ledger_bytes / (1 << 20)));
  const int per_file = size.work_items / files;
  const size_t per_item = size.ledger_bytes / static_cast<size_t>(size.work_items);
  std::string manifest = "[project]\nname = \"bench\"\n";
  for (int f = 0; f < files; ++f) {
    std::string ledger;
    if (f == 0) {
      ledger += "goals:\n";
      for (int g = 0; g < size.goals; ++g)
        ledger += fmt::format(
            "  - id: G-{:03}\n    title: \"Goal {}\"\n    status: active\n    success_criteria: [\"metric {} "
            "holds\"]\n    summary: \"Why goal {} matters to the product.\"\n",
            g, g, g, g);
    }
    ledger += "work_items:\n";
    for (int i = f * per_file; i < (f + 1) * per_file; ++i) {
      std::string head = fmt::format(
          "  - id: {}\n    title: \"Item {} of the ledger\"\n    status: {}\n    milestone: M1\n"
          "    next_action: \"continue\"\n    acceptance: [\"works\"]\n    summary: \"",
          work_key(i), i, i == 0 ? "in_progress" : "planned");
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
    rules += fmt::format(
        "# Rule {} {{#rule-{} severity={} scope=project value=bench}}\n\nKeep invariant {} "
        "whatever the change.\n\n",
        r, r, r % 8 == 0 ? "hard" : "soft", r);
  write(root / "rules.md", rules);
  manifest +=
      "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\n"
      "adapter = \"markdown-rules-v1\"\n";
  write(root / ".kiv/project.toml", manifest);

  const fs::path db = root / ".kiv/state.db";
  if (!kiv::store::opening::open_for_migration(db)) die("cannot create the store");
  auto store = kiv::store::opening::open_for_write(db);
  check(store, "open");
  auto snapshot = kiv::source::snapshot::refresh_and_snapshot(*store, root);
  check(snapshot, "first refresh");
  if (!snapshot->projection_summary.ok) die("first refresh reported issues");
  const std::string project = snapshot->projection_summary.project_id;
  uint64_t revision = snapshot->projection_summary.project_revision;
  auto& c = store->connection;
  auto work_id = c.query_value<std::string>(
      "SELECT id FROM work_items WHERE project_id=?1 AND external_key=?2", project, work_key(0));
  check(work_id, "current item");
  auto source_id = c.query_value<std::string>(
      "SELECT id FROM sources WHERE project_id=?1 AND locator LIKE '%/ledger00.yaml'", project);
  check(source_id, "ledger source");

  check(c.exec("BEGIN"), "begin");
  for (int i = 0; i < size.decisions; ++i) {
    const std::string d = fixed_id(3, i);
    const std::string key = fmt::format("D-{:03}", i);
    const std::string payload = fmt::format(
        R"({{"id":"{}","external_key":"{}","revision":1,"source_ref":{{"source_id":"{}","locator":"ledger00.yaml",)"
        R"("source_revision":1,"source_fingerprint":"sha256:00","pointer":null,"start_line":1,"end_line":2,)"
        R"("section_fingerprint":null}},"title":"Decision {}","status":"accepted","raw_status":"accepted",)"
        R"("decision":"Decision {} holds for the current item","rationale":"r","affected_keys":["{}"],"paths":[]}})",
        d, key, *source_id, i, i, work_key(0));
    check(
        c.execute("INSERT INTO "
                  "decisions(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
                  "payload_json,updated_at,status,decision) VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,'accepted','d')",
                  d, project, key, *source_id, payload),
        "decision");
  }
  for (int i = 0; i < size.evidence; ++i) {
    kiv::core::Evidence e;
    e.id = fixed_id(4, i);
    e.project_id = project;
    e.work_item_id = *work_id;
    e.external_key = fmt::format("EV-{:04}", i);
    e.evidence_type = "test";
    e.level = kiv::core::EvidenceLevel::LocallyVerified;
    e.summary =
        fmt::format("Ran the unit suite for change {}; all {} cases passed on the build host.", i, i + 40);
    e.locator = "reports/run.txt";
    e.sha256 = std::string(64, 'a');
    e.command = "ctest";
    e.source_sha = kSourceSha;
    e.verified_at = 1;
    e.scope = {work_key(0)};
    e.revision = 1;
    check(c.execute(
              "INSERT INTO "
              "evidence(id,project_id,work_item_id,external_key,evidence_type,level,summary,locator,sha256,"
              "source_sha,command,scope_json,branch_id,revision,verified_at,active,payload_json) "
              "VALUES(?1,?2,?3,?4,'test','locally_verified',?5,?6,?7,NULL,'ctest',?8,NULL,1,NULL,1,?9)",
              e.id, project, e.work_item_id, e.external_key, e.summary, e.locator, e.sha256,
              kiv::core::codec::to_text(e.scope), kiv::core::codec::to_text(e)),
          "evidence");
  }
  auto add_events = [&](int count, int tag) {
    for (int i = 1; i <= count; ++i) {
      ++revision;
      check(c.execute(
                "INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
                "project_revision,created_at) VALUES(?1,?2,?3,'work.noted',?4,'event','{}',?5,?6)",
                fixed_id(5 + tag, i), project, *work_id, i % 20 == 0 ? "high" : "normal",
                static_cast<int64_t>(revision), static_cast<int64_t>(revision)),
            "event");
    }
    check(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", static_cast<int64_t>(revision),
                    project),
          "revision");
  };
  add_events(size.events - kCheckpointBack, 0);
  check(c.exec("COMMIT"), "commit");

  kiv::store::sessions::SessionStartRequest start{.agent_id = "bench", .provider = "p", .model = "m"};
  start.work = work_key(0);
  auto session = kiv::store::sessions::start_session_entry(*store, project, revision, start);
  check(session, "session");
  revision = session->event.project_revision;
  kiv::store::checkpoint::CheckpointDraft draft{.context_hash = std::string(64, 'a'),
                                                .digest = "parser done",
                                                .next_action = "wire the reader",
                                                .open_loops = {"tests"},
                                                .changed_entities = {}};
  auto attempt = kiv::store::checkpoint_save::start_checkpoint(*store, project, revision, session->session.id,
                                                               std::nullopt, draft);
  check(attempt, "checkpoint attempt");
  revision = attempt->project_revision;
  auto made = kiv::store::checkpoint_save::create_checkpoint(*store, project, revision, attempt->id);
  check(made, "checkpoint");
  revision = made->event.project_revision;
  check(c.exec("BEGIN"), "begin");
  add_events(kCheckpointBack, 1);
  check(c.exec("COMMIT"), "commit");
  return made->value.id;
}

kiv::context::request::ContextRequest bench_request(const std::string& checkpoint) {
  auto request = kiv::context::request::default_context_request();
  request.work_item_key = work_key(0);
  request.token_budget = kBudget;
  request.source_sha = kSourceSha;
  request.delta_baseline = kiv::context::request::DeltaBaseline::checkpoint(checkpoint);
  return request;
}

using Micros = long long;
Micros us(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// One compile; prints "<floor us> <table us> <rest us> <chunks> <required> <omitted> <open us> <store
// calls us> <rest cpu us> <store calls cpu us> <peak RSS KiB>", then "<call> <us>" per store call and
// last "context_hash <hash>". Every read the compile makes over the copy goes through a timing
// wrapper, so the rest splits into the store calls and the context layer's own share.
int run_child(const fs::path& root, const std::string& checkpoint) {
  const auto start = Clock::now();
  auto store = kiv::store::opening::open_for_write(root / ".kiv/state.db");
  if (!store) return 1;
  const auto table_start = Clock::now();
  if (kiv::context::budget::count_tokens("x") != 1) return 1;
  const Clock::duration table = Clock::now() - table_start;

  Clock::duration floor{};
  CpuClock::duration floor_cpu{};
  kiv::bench::CallTotals calls;
  kiv::context::delta::OpenDeltaSnapshot plain = kiv::context::delta::store_delta_snapshot(*store);
  kiv::context::delta::OpenDeltaSnapshot timed =
      [&](const fs::path& canonical) -> kiv::core::Result<kiv::context::delta::DeltaSnapshot> {
    const auto t = Clock::now();
    const auto t_cpu = CpuClock::now();
    auto snap = plain(canonical);
    floor += Clock::now() - t;
    floor_cpu += CpuClock::now() - t_cpu;
    if (!snap) return snap;
    snap->context = std::make_unique<kiv::bench::TimedContextReads>(std::move(snap->context), calls);
    snap->delta = std::make_unique<kiv::bench::TimedDeltaReads>(std::move(snap->delta), calls);
    return snap;
  };
  compile::WrapSideReads timed_side = [&](compile::CompileSideReads side) {
    side.dependencies =
        std::make_unique<kiv::bench::TimedDependencyReads>(std::move(side.dependencies), calls);
    side.more = std::make_unique<kiv::bench::TimedBootstrapReads>(std::move(side.more), calls);
    return side;
  };
  const auto compile_start = Clock::now();
  const auto compile_cpu = CpuClock::now();
  auto compiled = compile::compile_work_context(fs::canonical(root), bench_request(checkpoint), std::nullopt,
                                                std::nullopt, timed, timed_side);
  const auto end = Clock::now();
  const auto end_cpu = CpuClock::now();
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().display().c_str());
    return 1;
  }
  const auto& context = *compiled->work_context;
  size_t required = 0;
  for (const auto& chunk : context.selected_chunks) required += chunk.required ? 1 : 0;
  std::printf("%lld %lld %lld %zu %zu %zu %lld %lld %lld %lld %ld\n", us(floor), us(table),
              us(end - compile_start - floor), context.selected_chunks.size(), required,
              context.omitted_chunks.size(), us(compile_start - start), us(calls.total),
              us(end_cpu - compile_cpu - floor_cpu), us(calls.total_cpu),
              static_cast<long>(kiv::bench::own_peak_rss_mib() * 1024.0));
  for (const auto& [call, spent] : calls.by_call) std::printf("%s %lld\n", call.c_str(), us(spent));
  std::printf("context_hash %s\n", context.context_hash.c_str());
  return 0;
}

struct ChildRun {
  double wall_ms = 0;
  double floor_ms = 0;
  double table_ms = 0;
  double rest_ms = 0;
  size_t chunks = 0;
  size_t required = 0;
  size_t omitted = 0;
  long max_rss_kib = 0;
  double store_ms = 0;
  double rest_cpu_ms = 0;
  double store_cpu_ms = 0;
  std::map<std::string, double> calls_ms;
  std::string context_hash;
};

ChildRun spawn_child(const std::string& self, const fs::path& root, const std::string& checkpoint) {
  std::optional<kiv::bench::ProcessRun> process =
      kiv::bench::run_fresh_process({self, "--child", root.string(), checkpoint});
  if (!process) die("child failed");
  const std::string& text = process->output;
  long long floor_us = 0, table_us = 0, rest_us = 0, open_us = 0, store_us = 0, rest_cpu_us = 0,
            store_cpu_us = 0;
  size_t chunks = 0, required = 0, omitted = 0;
  long peak_kib = 0;
  if (std::sscanf(text.c_str(), "%lld %lld %lld %zu %zu %zu %lld %lld %lld %lld %ld", &floor_us, &table_us,
                  &rest_us, &chunks, &required, &omitted, &open_us, &store_us, &rest_cpu_us, &store_cpu_us,
                  &peak_kib) != 11)
    die("child printed nothing");
  ChildRun run{process->wall_ms,
               floor_us / 1000.0,
               table_us / 1000.0,
               rest_us / 1000.0,
               chunks,
               required,
               omitted,
               peak_kib,
               store_us / 1000.0,
               rest_cpu_us / 1000.0,
               store_cpu_us / 1000.0,
               {}};
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (line.starts_with("context_hash ")) {
      run.context_hash = line.substr(13);
      continue;
    }
    std::istringstream call(line);
    std::string name;
    long long spent = 0;
    if (call >> name >> spent) run.calls_ms[name] = static_cast<double>(spent) / 1000.0;
  }
  return run;
}

using kiv::bench::percentile;

// 16 compiles at once, each on its own handle of the same store.
void run_concurrent(const fs::path& root, const std::string& checkpoint) {
  constexpr int kThreads = 16;
  std::vector<std::string> hashes(kThreads);
  std::vector<int> retries(kThreads, 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto store = kiv::store::opening::open_for_write(root / ".kiv/state.db");
      if (!store) return;
      for (;;) {
        auto compiled = compile::compile_context(*store, root, bench_request(checkpoint));
        if (compiled) {
          hashes[t] = compiled->work_context->context_hash;
          return;
        }
        // Two refreshes of one project at once: the later one is told to retry.
        const std::string error = compiled.error().display();
        if (error.find("retry after the current operation") == std::string::npos || ++retries[t] > 200) {
          hashes[t] = "error: " + error;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool equal = std::all_of(hashes.begin(), hashes.end(),
                                 [&](const std::string& h) { return h == hashes[0] && h.size() == 64; });
  int retried = 0;
  for (int r : retries) retried += r;
  fmt::print("       16 concurrent compiles: {} in {:.1f} ms, {:.1f} compiles/s, {} busy-refresh retries{}\n",
             equal ? "equal hashes" : "HASHES DIFFER", seconds * 1000, kThreads / seconds, retried,
             equal ? "" : " (" + hashes[0] + ")");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return run_child(argv[2], argv[3]);
  const FixtureSize sizes[] = {{"small", 50, 20, 10, 50, 10, 200 * 1024, 500},
                               {"full", 2000, 400, 200, 1000, 100, 8 << 20, 20000}};
  if (argc == 4 && std::string(argv[1]) == "--fixture") {
    for (const FixtureSize& size : sizes)
      if (argv[3] == std::string(size.name)) {
        const fs::path root = fs::absolute(argv[2]);
        const std::string checkpoint = build_fixture(root, size);
        fmt::print("{} --child {} {}\n", fs::canonical("/proc/self/exe").string(), root.string(), checkpoint);
        return 0;
      }
    return 2;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  for (const FixtureSize& size : sizes) {
    auto dir = kiv::platform::PrivateTempDir::create("kiv-compile-bench-");
    if (!dir) die("temp dir");
    const fs::path root = fs::canonical(dir->path());
    const std::string checkpoint = build_fixture(root, size);
    const double store_mib = static_cast<double>(fs::file_size(root / ".kiv/state.db")) / (1 << 20);
    spawn_child(self, root, checkpoint);  // page cache warm, as on a machine that just ran the agent
    std::vector<double> wall, floor, table, rest, rss, store_calls, own, own_cpu;
    std::map<std::string, std::vector<double>> calls;
    ChildRun last;
    std::set<std::string> hashes;
    for (int i = 0; i < runs; ++i) {
      last = spawn_child(self, root, checkpoint);
      hashes.insert(last.context_hash);
      wall.push_back(last.wall_ms);
      floor.push_back(last.floor_ms);
      table.push_back(last.table_ms);
      rest.push_back(last.rest_ms);
      rss.push_back(static_cast<double>(last.max_rss_kib) / 1024.0);
      store_calls.push_back(last.store_ms);
      // The rank table was loaded before the compile started, so the rest holds none of it.
      own.push_back(last.rest_ms - last.store_ms);
      own_cpu.push_back(last.rest_cpu_ms - last.store_cpu_ms);
      for (const auto& [call, ms] : last.calls_ms) calls[call].push_back(ms);
    }
    fmt::print(
        "{:<6} runs={} store={:.1f} MiB chunks={} (required {}, omitted {}) | process median {:.1f} ms p95 "
        "{:.1f} ms | refresh+copy median {:.1f} ms p95 {:.1f} ms | rank table {:.2f} ms | compile beyond "
        "copy median {:.2f} ms p95 {:.2f} ms | peak RSS max {:.1f} MiB (copy + 64 MiB = {:.1f} MiB)\n",
        size.name, runs, store_mib, last.chunks, last.required, last.omitted, percentile(wall, 0.5),
        percentile(wall, 0.95), percentile(floor, 0.5), percentile(floor, 0.95), percentile(table, 0.5),
        percentile(rest, 0.5), percentile(rest, 0.95), percentile(rss, 1.0), store_mib + 64.0);
    fmt::print(
        "       store calls median {:.2f} ms p95 {:.2f} ms | own share (beyond copy - store calls - rank "
        "table) "
        "median {:.2f} ms p95 {:.2f} ms, cpu median {:.2f} ms\n",
        percentile(store_calls, 0.5), percentile(store_calls, 0.95), percentile(own, 0.5),
        percentile(own, 0.95), percentile(own_cpu, 0.5));
    for (const auto& [call, ms] : calls)
      fmt::print("         {:<36} median {:.2f} ms p95 {:.2f} ms ({} runs)\n", call, percentile(ms, 0.5),
                 percentile(ms, 0.95), ms.size());
    fmt::print("       context hash {}\n", hashes.size() == 1 ? *hashes.begin() : "DIFFERS BETWEEN RUNS");
    run_concurrent(root, checkpoint);
  }
  return 0;
}

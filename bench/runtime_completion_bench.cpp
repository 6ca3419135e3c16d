// Cost of reading registered files back and of re-verifying a completion.
//
// BM_VerifyRegisteredFile reads a 16 MiB registered file through
// verify_registered_file (containment, exact open, unchanged read, SHA-256,
// secret screen); BM_Sha256sum runs `sha256sum` on the same file in the same
// run (target: the first within 1.3x of the second); BM_SecretScreenOfTheFile
// is the share of the secret screen in the first.
//
// BM_CompletionReport* re-verify one completion binding 100 reports of
// 64 KiB each: the whole verify_completion_report, and its store share (work
// freshness and evidence ownership), its source share (dependency sources and
// the ledger's match) and its file share (100 reports read, parsed, checked).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "core/time.hpp"
#include "ledger_project.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "runtime/completion/completion_report.hpp"
#include "runtime/completion/report_verification.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sources/source_record.hpp"
#include "store/work_action/completion_checks.hpp"

// Times the reading of registered files and the repeated checking of one completion, all against a
// single project that is built on first use and then shared. Its constructor runs in a fixed
// order: reports are written and recorded first, because the binding needs their evidence ids, and
// the patch and the request are then made from that binding. Each benchmark that needs the project
// fetches it before its timing loop, so the setup is not measured. The completion benchmarks check
// the same request or parts of it, and none applies it, so W-1 is not completed between rounds.
// The environment declared here is handed to the sha256sum child.
extern char** environ;

namespace {

using namespace kiv;
using bench::check;
using bench::die;
namespace fs = std::filesystem;

// 16 * 1024 * 1024 bytes. The same constant sets how much text is written and is passed twice when
// the file is verified, so changing it keeps the file and the calls in step.
constexpr size_t kBigFile = 16777216;
constexpr int kReports = 100;
constexpr size_t kReportBytes = 65536;
// Forty characters, the length of a full SHA-1 in hex. The report text, the evidence records and
// the binding all carry this one value.
const std::string kSha(40, 'b');

// Creates missing parent folders first, since opening a stream does not. The stream is a
// temporary, so the file is flushed and closed when the statement ends and can be read back at
// once.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Log-like text: what a registered file of this size usually holds.
std::string log_text(size_t size) {
  std::string text;
  // The loop may run past the size by part of a line. A line is at most 56 bytes while the counter
  // has eight digits, so 64 spare bytes avoid a reallocation.
  text.reserve(size + 64);
  for (int line = 0; text.size() < size; ++line)
    text += fmt::format("[{:08}] step {} finished in {} ms; all checks passed\n", line, line % 97, line % 13);
  // Cuts the last line wherever the size falls, so the result has exactly the requested length.
  text.resize(size);
  return text;
}

// Member order matters: the store is opened from the project, so the project must be declared
// first. Destruction runs in reverse, which closes the store before the project goes away.
struct Fixture {
  bench::LedgerProject project{
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
      "  W-1: {title: One, status: in_progress, acceptance: [It works, It ships], goals: [G-1]}\n"};
  store::opening::StoreHandle store = project.open_writer();
  std::string session;
  core::mutation::MutationPatch request;
  store::projection::ProjectedWorkItem item;

  Fixture() {
    write(project.root / "logs/big.log", log_text(kBigFile));
    auto started = store::sessions::start_session_entry(
        store, project.project_id, revision(),
        {.agent_id = "agent", .provider = "prov", .model = "model", .work = "W-1"});
    check(started, "session");
    session = started->session.id;

    // One second before now, in milliseconds. Every report and its evidence record share this one
    // reading of the clock.
    const int64_t verified_at = *core::now_unix_millis() - 1000;
    core::completion::CompletionBinding binding{.version = 1, .source_sha = kSha};
    // Keyed by evidence id, so the binding later lists the records in id order, while the criteria
    // keep their references in creation order.
    std::map<std::string, core::Evidence> evidence;
    core::completion::AcceptanceEvidenceBinding works{.criterion = "It works"};
    core::completion::AcceptanceEvidenceBinding ships{.criterion = "It ships"};
    for (int i = 0; i < kReports; ++i) {
      core::Json report{{"version", 1},
                        {"work_item", "W-1"},
                        {"source_sha", kSha},
                        {"command", "make test"},
                        {"scope", {"src"}},
                        {"verified_at", verified_at},
                        {"log", ""},
                        {"checks",
                         {{{"name", "unit"},
                           {"passed", true},
                           {"details", "all pass"},
                           {"criteria", {"It works", "It ships"}}}}}};
      // Measures the report with an empty log, then gives the log what is left of kReportBytes,
      // which brings each file to about 64 KiB. With a base of 300 bytes the log would get 65,236
      // characters. The other fields must stay below kReportBytes together, as the subtraction is
      // unsigned and would wrap.
      const size_t base = core::json::compact(report).size();
      report["log"] = log_text(kReportBytes - base);
      const std::string bytes = core::json::compact(report);
      const std::string locator = fmt::format("reports/r{:03}.json", i);
      write(project.root / locator, bytes);
      // The digest is taken from the very string written to disk. Commit, command, scope and time
      // repeat the values in the report, because check_completion_report is later given the parsed
      // report and this record side by side.
      auto recorded = store::evidence::record_evidence(store, project.project_id, revision(),
                                                       {.external_key = fmt::format("E-{:03}", i),
                                                        .work_item_key = "W-1",
                                                        .evidence_type = "verification_report",
                                                        .level = core::EvidenceLevel::LocallyVerified,
                                                        .summary = "Report",
                                                        .locator = locator,
                                                        .sha256 = core::hash::sha256_hex(bytes),
                                                        .source_sha = kSha,
                                                        .command = "make test",
                                                        .scope = {"src"},
                                                        .verified_at = verified_at});
      check(recorded, "evidence");
      evidence.emplace(recorded->value.id, recorded->value);
      // One reference per report: 50 back each criterion, 100 in all.
      (i % 2 == 0 ? works : ships).evidence.push_back(recorded->value.id);
    }
    for (auto& [id, record] : evidence) binding.evidence.push_back(record);
    binding.acceptance = {works, ships};

    auto found = store::projection::find_projected_work_item(store.connection, project.project_id, "W-1");
    check(found, "work item");
    item = *found;
    // Needs the finished binding, with both its evidence and its acceptance lists filled, and must
    // come before the request below moves that binding away.
    auto changes = core::completion::build_completion_patch(core::codec::to_json(item.record), binding);
    check(changes, "patch");
    // The starting status matches the in_progress that the ledger gives W-1, and the target and
    // source settings come from the item just looked up.
    request = {.version = 1,
               .target = {.kind = core::EntityKind::WorkItem, .meta = item.record.meta},
               .source_config = item.source->config,
               .intent = "Complete W-1",
               .changes = *changes,
               .work_action = core::work_action::WorkActionBinding{.action = core::WorkAction::Complete,
                                                                   .from = core::WorkStatus::InProgress,
                                                                   .to = core::WorkStatus::Completed,
                                                                   .completion = std::move(binding)}};
    // Runs the full verification once during setup, so a request that does not pass is caught
    // before any completion benchmark starts timing.
    check(runtime::completion::verify_completion_report(store, project.root, project.project_id, request,
                                                        session),
          "verification");
  }

  // Looked up anew for each store write in the constructor, because recording a session or a piece
  // of evidence can move the project's revision on.
  uint64_t revision() {
    auto p = store::sources::find_project_by_id(store, project.project_id);
    check(p, "project");
    return p->project_revision;
  }
};

// The static local is built by the first caller and reused by the rest, so the hundred reports are
// written and recorded once per run.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyRegisteredFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Passes the size but no expected digest; the next benchmark makes the same call with one.
    auto bytes = runtime::artifact::verify_registered_file(f.store, f.project.project_id, "logs/big.log",
                                                           kBigFile, std::nullopt, kBigFile);
    check(bytes, "verify");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_VerifyRegisteredFile)->Unit(benchmark::kMillisecond);

void BM_VerifyRegisteredFileWithDigest(benchmark::State& state) {
  Fixture& f = fixture();
  // Computed from regenerated text instead of the file, which works because log_text is
  // deterministic. Being static, it survives the repeated calls the library makes while it settles
  // on an iteration count.
  static const std::string digest = core::hash::sha256_hex(log_text(kBigFile));
  for (auto _ : state) {
    auto bytes = runtime::artifact::verify_registered_file(f.store, f.project.project_id, "logs/big.log",
                                                           kBigFile, digest, kBigFile);
    check(bytes, "verify");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_VerifyRegisteredFileWithDigest)->Unit(benchmark::kMillisecond);

// The share of the secret screen, which every read of a registered file runs.
void BM_SecretScreenOfTheFile(benchmark::State& state) {
  // Screens text already in memory, equal to the big file's contents, so no file access enters
  // this figure.
  static const std::string text = log_text(kBigFile);
  for (auto _ : state) check(core::secrets::reject_secret_text(text), "screen");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_SecretScreenOfTheFile)->Unit(benchmark::kMillisecond);

void BM_Sha256sum(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = (f.project.root / "logs/big.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, which keeps the digest lines out of the
  // benchmark's own report. The actions are prepared once and reused for every child.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    // The casts only satisfy the spawn call's parameter type. The path string is declared outside
    // the loop, so its pointer stays valid for every round.
    char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0)
      die("sha256sum did not start");
    int status = 0;
    // Waiting inside the loop puts the child's start, hashing and exit into each round's elapsed
    // time, and leaves no finished child behind. Death by a signal counts as failure, as does a
    // nonzero exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("sha256sum failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond);

void BM_CompletionReportTotal(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    check(runtime::completion::verify_completion_report(f.store, f.project.root, f.project.project_id,
                                                        f.request, f.session),
          "verification");
}
BENCHMARK(BM_CompletionReportTotal)->Unit(benchmark::kMillisecond);

void BM_CompletionReportStore(benchmark::State& state) {
  Fixture& f = fixture();
  // A reference into the shared request, so the hundred evidence records are not copied.
  const auto& binding = *f.request.work_action->completion;
  for (auto _ : state) {
    check(store::work_action::check_work_action_fresh(f.store, f.project.project_id, "W-1", std::nullopt),
          "fresh");
    check(store::work_action::evidence_owner_check(f.store, f.project.project_id, f.item.record, std::nullopt,
                                                   binding),
          "owners");
  }
}
BENCHMARK(BM_CompletionReportStore)->Unit(benchmark::kMillisecond);

void BM_CompletionReportSource(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Uses the source id of the item looked up during setup, as the match below uses that item's
    // source together with the request.
    check(runtime::completion::verify_dependency_sources(f.store, f.project.root, f.project.project_id, "W-1",
                                                         f.item.source->id),
          "dependencies");
    check(source::proposals::match_proposal_source(f.project.root, *f.item.source, f.request), "source");
  }
}
BENCHMARK(BM_CompletionReportSource)->Unit(benchmark::kMillisecond);

void BM_CompletionReportFiles(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const core::Evidence& evidence : f.request.work_action->completion->evidence) {
      // The reverse of the big file's call: no expected size, but the digest stored with the
      // evidence. Each report is read under the completion limit, then parsed, then compared with
      // its own record and W-1's acceptance list.
      auto bytes = runtime::artifact::verify_registered_file(f.store, f.project.project_id, evidence.locator,
                                                             std::nullopt, evidence.sha256,
                                                             runtime::completion::kCompletionReportReadLimit);
      check(bytes, "report");
      auto report = core::codec::read_text<core::completion::CompletionReport>(*bytes);
      check(report, "parse");
      check(runtime::completion::check_completion_report(*report, evidence, "W-1", f.item.record.acceptance),
            "check");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReports * kReportBytes));
}
BENCHMARK(BM_CompletionReportFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

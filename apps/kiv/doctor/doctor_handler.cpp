// Store calls of the command line alone: the doctor and its repairs, which no tool offers, see the store.
#include "kiv/doctor/doctor_handler.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_opening.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/runtime_state/runtime_reconciliation.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::inline doctor {
namespace {

std::filesystem::path database_path(const Frame& frame, const DoctorInput& input) {
  // The project argument is joined as written; the diagnosis canonicalises the root itself.
  if (input.database) return *input.database;
  return std::filesystem::path(frame.globals.project) / ".kiv" / "state.db";
}

// The record's own text with a newline, refused before printing when a text
// in it would not read back as JSON.
template <class T>
core::Status print_record(Output& out, const T& record) {
  if (!core::json::texts_are_utf8(core::codec::to_json(record)))
    return core::fail(core::Error::json("output contains text that is not valid UTF-8"));
  return out.write(core::codec::to_pretty_text(record) + "\n");
}

core::Status run_database_only(Frame& frame, const std::filesystem::path& database) {
  KIV_TRY_ASSIGN(const store::opening::DatabaseReport report, store::opening::open_for_doctor(database));
  if (frame.globals.json) {
    KIV_TRY(print_record(frame.out, report));
  } else {
    KIV_TRY(frame.out.write(render_database_text(report)));
  }
  // An intact store of an older schema is no fault: the first command that
  // opens it for its sources or for a write upgrades it.
  if (store::opening::intact_older_schema(report))
    return core::fail(store::opening::older_schema_error(report.schema_version));
  if (!report.ok) return core::fail(core::Error::storage("doctor reported integrity or schema problems"));
  return {};
}

// "Store: N bytes; largest tables: name N, ..." and a newline.
std::string store_size_text(const store::opening::DatabaseReport& report) {
  std::string text = fmt::format("Store: {} bytes", report.store_bytes);
  for (size_t i = 0; i < report.largest_tables.size(); ++i) {
    const store::opening::TableSize& table = report.largest_tables[i];
    text += fmt::format("{}{} {}", i == 0 ? "; largest tables: " : ", ", table.name, table.bytes);
  }
  return text + "\n";
}

}  // namespace

std::string render_database_text(const store::opening::DatabaseReport& report) {
  std::string text =
      fmt::format("Database only\nSchema: {}\nIntegrity: {}\nForeign-key violations: {}\n",
                  report.schema_version, fmt::join(report.integrity, ", "), report.foreign_key_violations);
  text += store_size_text(report);
  for (const std::string& issue : report.schema_issues) text += fmt::format("Schema issue: {}\n", issue);
  if (report.foreign_key_check_error)
    text += fmt::format("Foreign-key check unavailable: {}\n", *report.foreign_key_check_error);
  return text;
}

namespace {

// "Doctor (read only)", or, where the run removed what killed commands left, that it did so.
std::string doctor_heading(const runtime::doctor::DoctorReport& report) {
  const auto count = [&](std::string_view code) {
    return std::ranges::count_if(report.findings, [&](const auto& finding) { return finding.code == code; });
  };
  const auto folders = count(runtime::doctor::kAbandonedCopyRemoved);
  const auto stagings = count(runtime::doctor::kAbandonedStagingRemoved);
  const auto rollbacks = count(runtime::doctor::kAbandonedRollbackRemoved);
  if (folders == 0 && stagings == 0 && rollbacks == 0) return "Doctor (read only)";
  std::vector<std::string> removed;
  if (folders > 0)
    removed.push_back(fmt::format("{} abandoned temporary folder{}", folders, folders == 1 ? "" : "s"));
  if (stagings > 0)
    removed.push_back(fmt::format("{} abandoned restore staging{}", stagings, stagings == 1 ? "" : "s"));
  if (rollbacks > 0)
    removed.push_back(fmt::format("{} abandoned rollback cop{}", rollbacks, rollbacks == 1 ? "y" : "ies"));
  return fmt::format("Doctor (removed {} that killed commands left; read only otherwise)",
                     fmt::join(removed, " and "));
}

}  // namespace

std::string render_doctor_text(const runtime::doctor::DoctorReport& report) {
  std::string text = fmt::format(
      "{}\nDatabase intact: {}\nProject revision: {}\nSources checked: {}\nArtifacts "
      "checked: {}\nFindings: {}\n",
      doctor_heading(report), report.database_ok,
      report.project_revision ? std::to_string(*report.project_revision) : std::string("unavailable"),
      report.sources_checked, report.artifacts_checked, report.findings.size());
  text += store_size_text(report.database);
  for (const auto& finding : report.findings) {
    text += fmt::format("[{}] {} {}:{} \u2014 {}\n", finding.severity, finding.code, finding.object_kind,
                        finding.object_id, finding.message);
    if (finding.repair)
      text += fmt::format("  Repair candidate: {}\n", core::codec::to_text(*finding.repair));
  }
  text +=
      "No repair was applied. Select one named repair with --expected-revision and --reason when "
      "appropriate.\n";
  return text;
}

core::Status run_doctor(Frame& frame, const DoctorInput& input) {
  const std::filesystem::path database = database_path(frame, input);
  if (input.database_only) return run_database_only(frame, database);
  KIV_TRY_ASSIGN(const runtime::doctor::DoctorReport report,
                 runtime::doctor::diagnose_project(frame.globals.project, database, input.max_bytes));
  if (frame.globals.json) {
    KIV_TRY(print_record(frame.out, report));
  } else {
    KIV_TRY(frame.out.write(render_doctor_text(report)));
  }
  if (!report.database.ok)
    return core::fail(
        core::Error::storage("doctor found unresolved problems; inspect findings (no repairs applied)"));
  return {};
}

// The store a repair writes, and the project root it is asked at.
struct RepairStore {
  std::filesystem::path root;
  store::opening::StoreHandle store;
};

// What a repair proves of the store before it opens it for writing: the four
// repairs the whole store, in the doctor's full diagnosis; the rebind of a
// moved folder only the rows it changes, which its handler checks, so that it
// costs a write and not a pass over the store.
enum class RepairCheck : uint8_t { WholeStore, RowsItChanges };

core::Result<RepairStore> open_repair_store(Frame& frame, const RepairInput& input, RepairCheck check) {
  if (input.doctor.database_only)
    return core::fail(core::Error::invalid_input("--database-only cannot be combined with a repair"));
  const std::filesystem::path database = database_path(frame, input.doctor);
  if (check == RepairCheck::WholeStore) {
    // A damaged or outdated store is never migrated or written by a repair
    // (the write opening below would upgrade an outdated one); an outdated
    // one is told which command upgrades it.
    KIV_TRY_ASSIGN(const store::opening::DatabaseReport report, store::opening::open_for_doctor(database));
    if (store::opening::intact_older_schema(report))
      return core::fail(store::opening::older_schema_error(report.schema_version));
    if (!report.ok)
      return core::fail(core::Error::storage(std::string(runtime::doctor::kRepairNeedsIntactStore)));
  } else {
    // The schema alone, no pass over the store: the read opening refuses an
    // outdated store in the doctor's words and anything but a current one.
    auto current = runtime::open_read_store(database, runtime::ReadHold::Plain);
    if (!current) {
      if (const auto* older = current.error().details<store::opening::OlderSchemaDetails>())
        return core::fail(store::opening::older_schema_error(older->version));
      if (current.error().kind == core::ErrorKind::Storage)
        return core::fail(core::Error::storage(std::string(runtime::doctor::kRepairNeedsIntactStore)));
      return core::fail(current.error());
    }
  }
  KIV_TRY_ASSIGN(std::filesystem::path root, canonical_project_root(frame.globals.project));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(database));
  return RepairStore{std::move(root), std::move(store)};
}

core::Status run_repair(Frame& frame, const RepairInput& input, RepairHandler handler) {
  KIV_TRY_ASSIGN(RepairStore opened, open_repair_store(frame, input, RepairCheck::WholeStore));
  const std::filesystem::path& root = opened.root;
  store::opening::StoreHandle& store = opened.store;
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, root));
  KIV_TRY_ASSIGN(const store::runtime_state::ReconciliationResult receipt, handler(store, project.id, input));
  const core::Json value{{"next_action", "Run doctor to inspect remaining findings."},
                         {"ok", true},
                         {"project_id", project.id},
                         {"project_revision", receipt.project_revision},
                         {"read_only", false},
                         {"receipt",
                          {{"action", store::runtime_state::repair_to_json(receipt.action)},
                           {"event", runtime::events::event_to_value(receipt.event)},
                           {"project_revision", receipt.project_revision}}},
                         {"remaining_problems_evaluated", false},
                         {"repair_applied", true},
                         {"source_refresh_performed", false}};
  const std::string text = fmt::format(
      "Applied selected repair at revision {}. Receipt: {}\nRun doctor to inspect remaining findings.",
      receipt.project_revision, receipt.event.id);
  return emit_output(frame.out, value, text, frame.globals.json);
}

core::Status run_rebind_root(
    Frame& frame, const RepairInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::DoctorRepairRebindRoot> handler) {
  KIV_TRY_ASSIGN(RepairStore opened, open_repair_store(frame, input, RepairCheck::RowsItChanges));
  KIV_TRY_ASSIGN(const store::sources::RootRebinding rebound, handler(opened.store, opened.root, input));
  // The rebind marks every moved source stale; reading them again is the status command's work, so
  // until it runs the doctor warns source_stale for each.
  constexpr std::string_view kNext =
      "Run kiv status to re-read the rebound sources at this root (they are marked stale until then, and kiv "
      "doctor warns source_stale for each), then kiv doctor to inspect remaining findings.";
  const core::Json value{{"from_root", rebound.from_root},
                         {"next_action", kNext},
                         {"ok", true},
                         {"project_id", input.id},
                         {"project_revision", rebound.project_revision},
                         {"read_only", false},
                         {"rebound_sources", rebound.rebound_sources},
                         {"receipt",
                          {{"action", {{"kind", "rebind_root"}, {"project_id", input.id}}},
                           {"event", runtime::events::event_to_value(rebound.event)},
                           {"project_revision", rebound.project_revision}}},
                         {"remaining_problems_evaluated", false},
                         {"repair_applied", true},
                         {"source_refresh_performed", false},
                         {"to_root", rebound.to_root}};
  const std::string text =
      fmt::format("Rebound project {} from {} to {} at revision {} ({} file sources). Receipt: {}\n{}",
                  input.id, rebound.from_root, rebound.to_root, rebound.project_revision,
                  rebound.rebound_sources, rebound.event.id, kNext);
  return emit_output(frame.out, value, text, frame.globals.json);
}

namespace {

using runtime::operations::Operation;

constexpr OperationRunner kDoctorRunners[] = {
    runs_shared<Operation::DoctorRepairExpireClaim, RepairInput, run_repair>(),
    runs_shared<Operation::DoctorRepairInterruptSession, RepairInput, run_repair>(),
    runs_shared<Operation::DoctorRepairAbandonCheckpoint, RepairInput, run_repair>(),
    runs_shared<Operation::DoctorRepairClearInvalidBranch, RepairInput, run_repair>(),
    runs_shared<Operation::DoctorRepairRebindRoot, RepairInput, run_rebind_root>(),
};
static_assert(rows_of_tree(kDoctorRunners, "doctor"));

}  // namespace

std::span<const OperationRunner> doctor_runners() {
  return kDoctorRunners;
}

// clang-format off
}  // namespace kiv::cli::doctor
// clang-format on

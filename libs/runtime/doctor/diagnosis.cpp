/*
 * Diagnoses a project in stages that add findings to one DoctorReport, each stage relying on what
 * the earlier ones established. Database integrity, schema and project record are gates: failing
 * one ends the run through finish with `cut_short` set. Past them come the runtime audit, the
 * sources, artifacts, receipts and client hooks. Problems of the project become findings, while a
 * KIV_TRY failure returns an error and no report. Every report leaves through finish, which orders
 * the findings and settles the verdict.
 */
#include "runtime/doctor/diagnosis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/status/view_rules.hpp"
#include "core/time.hpp"
#include "runtime/doctor/internal/artifact_checks.hpp"
#include "runtime/doctor/internal/client_hook_checks.hpp"
#include "runtime/doctor/internal/paused_diagnosis.hpp"
#include "runtime/doctor/internal/receipt_checks.hpp"
#include "runtime/doctor/internal/source_checks.hpp"
#include "runtime/doctor/internal/swept_leftovers.hpp"
#include "runtime/doctor/root_rebind.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::doctor {
namespace {

// SQLite's integrity check answers with the single row "ok" for a sound database and with rows of
// problems otherwise. An empty list is not intact either: no answer is no proof.
bool integrity_intact(const store::opening::DatabaseReport& database) {
  return database.integrity.size() == 1 && database.integrity.front() == "ok";
}

// A finding that comes without a repair keeps none; otherwise repair_action turns the store's
// repair into the doctor's own action.
DoctorFinding from_runtime_finding(store::runtime_state::RuntimeFinding finding) {
  std::optional<RepairAction> repair;
  if (finding.repair) repair = repair_action(*finding.repair);
  return {.code = std::move(finding.code),
          .severity = std::move(finding.severity),
          .object_kind = std::move(finding.object_kind),
          .object_id = std::move(finding.object_id),
          .message = std::move(finding.message),
          .repair = std::move(repair)};
}

// Sorts the findings and settles the verdict. A report cut short, or one
// resting on an unsound database, never claims success.
DoctorReport finish(DoctorReport report, bool cut_short) {
  // Orders by code, then kind, then object id, so the report does not depend on the order of the
  // stages. Findings equal in all three keep the order in which they were added.
  std::ranges::stable_sort(report.findings, {}, [](const DoctorFinding& f) {
    return std::tie(f.code, f.object_kind, f.object_id);
  });
  bool ok = !cut_short && core::status::diagnosis_clean(report.findings, &DoctorFinding::severity);
  // Unreadable pages count as unsound whatever the database's own verdict says.
  if (!report.database_ok || !integrity_intact(report.database)) {
    // Repairs need a sound database first.
    for (DoctorFinding& finding : report.findings) finding.repair.reset();
    report.limitations.emplace_back(kDatabaseLimitation);
    ok = false;
  }
  // From here `database.ok` is the verdict on the whole diagnosis, while `database_ok` still
  // speaks of the database alone. A sound store with an edited source ends with the first false
  // and the second true.
  report.database.ok = ok;
  return report;
}

// A folder that exists but that this store records no project for: moved or
// renamed with its store (the finding carries the rebind), a copy of a live
// folder, or a store of no project here. None of these says "not found" of the
// folder itself.
void add_unrecorded_root(DoctorReport& report, store::opening::StoreHandle& store,
                         const std::filesystem::path& root, const core::Error& error) {
  std::optional<source::project::RecordedElsewhere> elsewhere;
  if (store::sources::is_recorded_elsewhere(error))
    elsewhere = source::project::find_recorded_elsewhere(store, root);
  // Reached when the error was of another kind, and also when it was of that kind but the lookup
  // found no record.
  if (!elsewhere) {
    add_finding(report, "project_unavailable", kError, "project", root.native(),
                error.kind == core::ErrorKind::NotFound
                    ? fmt::format("this store records no project for this root {}", root.native())
                    : error_message(error));
    return;
  }
  const store::sources::ProjectRecord& recorded = elsewhere->project;
  std::string message = store::sources::recorded_elsewhere_text(recorded, elsewhere->standing, root.native());
  // The recorded folder is still live, so this one is a copy of it, and the finding carries no
  // rebind.
  if (elsewhere->standing == store::sources::RecordedRootStanding::Live) {
    add_finding(report, "project_unavailable", kError, "project", root.native(), std::move(message));
    return;
  }
  // The project is known although its checks are skipped, so the report can name it;
  // observed_final_revision stays unset.
  report.project_id = recorded.id;
  report.project_revision = recorded.project_revision;
  add_finding(report, "project_root_moved", kError, "project", recorded.id, std::move(message));
  // back() is the finding added on the line above, so nothing may be added in between. finish
  // still drops this repair if the database is unsound.
  report.findings.back().repair = RepairAction{RepairAction::RebindRoot{recorded.id}};
}

}  // namespace

core::Result<DoctorReport> diagnose_project(const std::filesystem::path& project_root,
                                            const std::filesystem::path& database,
                                            uint64_t artifact_read_cap) {
  // The empty function means no pause: the diagnosis tests it before calling.
  return internal::diagnose_project_pausing(project_root, database, artifact_read_cap, {});
}

core::Result<DoctorReport> internal::diagnose_project_pausing(
    const std::filesystem::path& project_root, const std::filesystem::path& database,
    uint64_t artifact_read_cap, const std::function<void()>& before_final_read) {
  // Both bounds are included, so 1 and 1073741824 pass, while 0 and 1073741825 are refused.
  if (artifact_read_cap < 1 || artifact_read_cap > kMaxArtifactReadCap)
    return core::fail(core::Error::invalid_input("doctor artifact read cap must be 1..1073741824 bytes"));
  core::Result<store::opening::DatabaseReport> opened_report = store::opening::open_for_doctor(database);
  if (!opened_report) {
    core::Error error = std::move(opened_report.error());
    // A fresh clone holds the committed manifest but never the store: the missing store's one repair.
    std::error_code ec;
    // The hint needs all three: a NotFound error, no file at the database path, and a manifest in
    // the project. The error_code overloads keep these file tests from throwing.
    if (error.kind == core::ErrorKind::NotFound && !std::filesystem::exists(database, ec) &&
        std::filesystem::exists(project_root / source::manifest::kManifestRelativePath, ec))
      error.text += std::string(kStoreMissingRepair);
    return core::fail(std::move(error));
  }
  store::opening::DatabaseReport diagnosis = std::move(*opened_report);
  // The clock is read once, so the audit judges by the same moment that the report states as
  // checked_at.
  KIV_TRY_ASSIGN(const int64_t checked_at, core::now_unix_millis());

  DoctorReport report;
  // An intact store of an older schema is sound; only its upgrade is pending.
  report.database_ok = diagnosis.ok || store::opening::intact_older_schema(diagnosis);
  // Moves `diagnosis` away, so database_ok has to be computed from it before this line.
  report.database = std::move(diagnosis);
  report.checked_at = checked_at;
  report.limitations = {std::string(kLivenessLimitation), std::string(kLiveWriterLimitation),
                        std::string(kReadCapLimitation)};
  // Runs ahead of the integrity gate, so what it removed is named even in a report that is cut
  // short.
  internal::sweep_leftovers(database, report);

  if (!integrity_intact(report.database)) {
    add_finding(report, "runtime_checks_unavailable", kError, "database", "integrity",
                std::string(kIntegrityMessage));
    return finish(std::move(report), true);
  }

  KIV_TRY_ASSIGN(const std::string root_text, store::sources::canonical_root(project_root));
  const std::filesystem::path root(root_text);

  // An older schema is a warning that names the pending upgrade; any other failure to open is an
  // error. Both cut the report short, so neither can end in success.
  auto opened = store::opening::open_for_read(database);
  if (!opened) {
    if (const auto* pending = opened.error().details<store::opening::OlderSchemaDetails>()) {
      add_finding(
          report, "schema_upgrade_pending", kWarning, "database", "schema",
          store::opening::older_schema_error(pending->version).text + std::string(kUpgradePendingChecks));
    } else {
      add_finding(report, "runtime_checks_unavailable", kError, "database", "schema",
                  error_message(opened.error()));
    }
    return finish(std::move(report), true);
  }
  store::opening::StoreHandle& store = *opened;

  auto project = source::project::find_project_by_root(store, root);
  if (!project) {
    add_unrecorded_root(report, store, root, project.error());
    return finish(std::move(report), true);
  }

  KIV_TRY_ASSIGN(store::runtime_state::RuntimeAudit audit,
                 store::runtime_state::audit_runtime(store, project->id, checked_at));
  report.project_id = project->id;
  report.project_revision = audit.project_revision;
  // Moves the findings out of the audit but leaves its project_revision, which the comparison at
  // the end still needs.
  for (store::runtime_state::RuntimeFinding& finding : audit.findings)
    report.findings.push_back(from_runtime_finding(std::move(finding)));

  // Stays empty when the manifest cannot be loaded. The source comparison is then skipped, while
  // the artifact check still runs and is given a null manifest.
  std::optional<source::manifest::Manifest> manifest;
  if (auto loaded = source::manifest::load_manifest(root)) {
    manifest = std::move(*loaded);
    KIV_TRY(internal::check_source_mappings(store, project->id, root, *manifest, report));
  } else {
    add_finding(report, "source_manifest_unavailable", kError, "manifest",
                std::string(source::manifest::kManifestRelativePath), error_message(loaded.error()));
  }
  KIV_TRY(internal::check_artifacts(store, project->id, root, database, manifest ? &*manifest : nullptr,
                                    artifact_read_cap, report));
  internal::check_pending_receipts(root, project->id, report);
  KIV_TRY(internal::check_client_hooks(store, project->id, root, report));

  // Placed after the last check and before the final read, so a commit made inside it counts as
  // one made during the diagnosis.
  if (before_final_read) before_final_read();
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord final_project,
                 store::sources::find_project_by_id(store, project->id));
  report.observed_final_revision = final_project.project_revision;
  // If the audit saw revision 7 and this read sees 8, the findings may mix two states of the
  // project, and the warning says so. The report keeps both numbers.
  if (final_project.project_revision != audit.project_revision)
    add_finding(report, "concurrent_project_change", kWarning, "project", project->id,
                std::string(kConcurrentChangeMessage));
  return finish(std::move(report), false);
}

}  // namespace kiv::runtime::doctor

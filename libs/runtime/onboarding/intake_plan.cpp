/*
 * Builds the plan of an intake or a source configuration as one JSON object: the file writes, the
 * source snapshots, the issues and the outcome of a trial indexing. The builder reads the current
 * files, loads the manifest's sources, taking planned files from memory, and has them indexed into
 * a memory store or a private copy of the project's store. A fingerprint then seals the plan. The
 * checks at the end compare that fingerprint, the plan's verdict and the files on disk with what
 * was previewed, so they belong before the writes.
 */
#include "runtime/onboarding/intake_plan.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/files.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/project_root.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/indexer/mapping_config.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest_toml.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::core::codec {
// These are the rows under "writes" in the plan; plan_writes reads them back through this same
// layout.
KIV_RECORD_LAYOUT(runtime::onboarding::PlannedFileWrite,
                  .fields = {field<&R::path>(), field<&R::action>(), field<&R::before_fingerprint>(),
                             field<&R::after_fingerprint>(), field<&R::after_text>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::onboarding {
namespace {

namespace fs = std::filesystem;
using core::Json;
using source::manifest::Manifest;
using source::manifest::SourceSpec;

constexpr uint64_t kCurrentManifestCap = 65536;
constexpr std::string_view kStoreFile = ".kiv/state.db";

Json error_json(const core::Error& error) {
  return core::codec::to_json(core::render_report(error));
}

bool line_holds(std::string_view line, std::string_view entry) {
  // Drops the carriage return of files with CRLF line ends. The whole trimmed line must equal the
  // entry, so an entry behind a comment sign or with more text after it does not count.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return core::text::trim(line) == entry;
}

bool holds_entry(std::string_view text, std::string_view entry) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (line_holds(text.substr(0, end), entry)) return true;
    // The last line may lack a line feed. Without this break, end + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

Json runtime_effect(std::string_view key, std::string_view value, std::string_view action) {
  return Json{{std::string(key), value}, {"action", action}};
}

Json runtime_effects(IntakeOperation operation, bool planned_files) {
  Json effects = Json::array();
  effects.push_back(runtime_effect("path", ".kiv/state.db", "create_or_refresh_and_migrate_if_compatible"));
  effects.push_back(runtime_effect("path", ".kiv/state.db-wal", "sqlite_wal_if_needed"));
  effects.push_back(runtime_effect("path", ".kiv/state.db-shm", "sqlite_shared_memory_if_needed"));
  // Without planned files there is nothing to stage, so no staging folder is announced.
  if (operation == IntakeOperation::Init && planned_files)
    effects.push_back(runtime_effect("path_pattern", ".kiv/intake-*/", "temporary_intake_staging"));
  if (operation == IntakeOperation::SourceConfigure) {
    effects.push_back(runtime_effect("path_pattern", ".kiv/mutations/source-config-*/",
                                     "before_after_snapshots_and_durable_receipt"));
    effects.push_back(runtime_effect("path_pattern", ".kiv/mutations/*.lock", "configuration_writer_lock"));
    effects.push_back(runtime_effect("path_pattern", ".kiv/config-*.tmp", "temporary_atomic_replacement"));
  }
  return effects;
}

// A current manifest is equivalent when it reads as a manifest with the same value.
bool equivalent_manifest(std::string_view bytes, const Json& proposed) {
  if (!core::text::is_valid_utf8(bytes)) return false;
  auto current = source::manifest::parse_manifest(bytes);
  if (!current) return false;
  // Compares values, not text, so a manifest that differs just in comments or layout is still
  // equivalent.
  return core::json::json_equal(core::codec::to_json(*current), proposed);
}

// A proposed source's path stays below the root: relative, plain names and "." only.
core::Status check_proposed_path(std::string_view path) {
  const fs::path p(path);
  bool inside = !p.is_absolute() && !p.has_root_name() && !p.has_root_directory() && !path.empty();
  // Looks at whole components: a..b.md passes, while docs/../a.md is refused although it would
  // resolve to a path below the root.
  for (const fs::path& part : p)
    if (part == "..") inside = false;
  if (!inside)
    return core::fail(core::Error::rule_violation("proposed intake source must stay within the project"));
  return {};
}

// What one source contributes: its snapshots under its mapping key, its
// snapshot entries, and the issues of what could not be read.
core::Status read_source(const fs::path& root, const Manifest& manifest, const SourceSpec& spec,
                         const PlannedFiles& planned, source::indexer::PreviewSourceInventory& snapshots,
                         Json& entries, Json& issues) {
  auto& listed = snapshots[source::indexer::source_mapping_key(spec)];
  const Json spec_json = core::codec::to_json(spec);
  // A source whose file the plan would write is read from the planned text, since the disk may
  // hold no such file yet, or an older one.
  const auto proposed = spec.path ? planned.find(*spec.path) : planned.end();
  if (proposed != planned.end()) {
    // A fault in a planned source ends the whole plan. A source on disk that cannot be located or
    // loaded becomes an issue instead, so the preview can report several such sources at once.
    KIV_TRY(check_proposed_path(*spec.path));
    if (spec.adapter == "markdown-directory-v1")
      return core::fail(core::Error::unsupported_op("proposed directory sources require explicit members"));
    source::locator::FileLocator location{(root / *spec.path).lexically_normal()};
    KIV_TRY_ASSIGN(std::string locator_text, source::locator::check_source_location(location));
    // Hashes the same text in the same way as the after_fingerprint of the planned write, so the
    // two values in the plan agree.
    source::locator::SourceSnapshot snapshot{.locator = std::move(locator_text),
                                             .fingerprint = core::hash::sha256_fingerprint(proposed->second),
                                             .bytes = proposed->second};
    entries.push_back({{"domain", spec.domain},
                       {"path", *spec.path},
                       {"proposed", true},
                       {"fingerprint", snapshot.fingerprint}});
    // Must follow the entry above, which still reads the fingerprint of the snapshot moved here.
    listed.push_back({std::move(location), std::move(snapshot)});
    return {};
  }
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(spec.adapter));
  auto issue = [&](const core::Error& error) {
    issues.push_back({{"domain", spec.domain}, {"source", spec_json}, {"error", error_json(error)}});
  };
  auto locations = adapter->resolve_locations(root, manifest, spec);
  // The source adds no snapshot, but the remaining sources are still read.
  if (!locations) {
    issue(locations.error());
    return {};
  }
  KIV_TRY_ASSIGN(size_t cap, source::adapters::adapter_read_cap(spec.adapter));
  for (source::locator::SourceLocator& location : *locations) {
    auto snapshot = source::locator::load_source_snapshot(location, root, cap);
    if (!snapshot) {
      issue(snapshot.error());
      // One unreadable location does not drop the others of the same source.
      continue;
    }
    entries.push_back(
        {{"domain", spec.domain}, {"locator", snapshot->locator}, {"fingerprint", snapshot->fingerprint}});
    listed.push_back({std::move(location), std::move(*snapshot)});
  }
  return {};
}

// Sorted by their compact text; equal texts keep the order they were met in.
void sort_entries(Json& entries) {
  // The entries are part of the hashed plan, so their order must not depend on how the locations
  // were met.
  std::vector<std::pair<std::string, Json>> keyed;
  // std::move is just a cast here: the compact text is made before emplace_back takes the value,
  // whichever argument is evaluated first.
  for (Json& e : entries) keyed.emplace_back(core::json::compact(e), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  entries = Json::array();
  for (auto& [text, e] : keyed) entries.push_back(std::move(e));
}

Json index_issue_row(const Manifest& manifest, const core::records::ProjectionIssue& issue) {
  // These defaults stand when the issue's mapping key belongs to no source of the manifest. Where
  // several sources share a key, the first one names the row.
  Json domain = "project";
  Json source = nullptr;
  for (const SourceSpec& spec : manifest.sources) {
    if (source::indexer::source_mapping_key(spec) != issue.mapping) continue;
    domain = spec.domain;
    source = core::codec::to_json(spec);
    break;
  }
  return {{"domain", std::move(domain)},
          {"source", std::move(source)},
          {"locator", issue.locator ? Json(*issue.locator) : Json(nullptr)},
          {"error",
           {{"code", issue.code}, {"message", issue.message}, {"details", issue.details.value_or(nullptr)}}}};
}

bool same_issue(const Json& a, const Json& b) {
  auto code = [&](const Json& issue) {
    const Json error = member_or_null(issue, "error");
    return member_or_null(error, "code");
  };
  // Message and details are left out, so two reports of one failure count as the same even when
  // worded differently. Rows from read_source have no locator, which compares equal to an explicit
  // null.
  return core::json::json_equal(member_or_null(a, "source"), member_or_null(b, "source")) &&
         core::json::json_equal(member_or_null(a, "locator"), member_or_null(b, "locator")) &&
         core::json::json_equal(code(a), code(b));
}

core::Result<std::string> root_text(const fs::path& root) {
  std::string text = root.string();
  // The root goes into the plan as a JSON string, and JSON text must be UTF-8.
  if (!core::text::is_valid_utf8(text))
    return core::fail(core::Error::invalid_input("project root must be UTF-8"));
  return text;
}

}  // namespace

Json member_or_null(const Json& object, std::string_view key) {
  // A value that is no object gives null like a missing member, so lookups can be chained without
  // a check between them. The result is a copy, and a member that is itself null cannot be told
  // from an absent one.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

core::Result<std::optional<std::string>> read_optional_project_file(const fs::path& root,
                                                                    const fs::path& path, uint64_t cap) {
  const fs::path joined = root / path;
  std::error_code ec;
  (void)fs::symlink_status(joined, ec);
  if (ec) {
    // The status is that of the path itself, not of a link's target. A dangling link therefore
    // counts as present and goes on to the reader; absent means that nothing has this name or that
    // a parent is no directory.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    return core::fail(core::Error::io(source::access::path_label(joined) + ": " + ec.message()));
  }
  return source::access::read_project_file(joined, cap);
}

std::vector<std::string_view> missing_ignore_entries(std::string_view text) {
  // The views refer to the constant entries and not to the text passed in, so they stay valid
  // after that text changes.
  std::vector<std::string_view> missing;
  for (std::string_view entry : kIgnoreEntries)
    if (!holds_entry(text, entry)) missing.push_back(entry);
  return missing;
}

std::string ignore_block_to_append(std::string_view text) {
  const std::vector<std::string_view> missing = missing_ignore_entries(text);
  if (missing.empty()) return {};
  std::string block;
  // Ends an unfinished last line first. For "build" without a line feed the block starts with two:
  // one closes that line, the other leaves a blank line before the header. For "build\n" it starts
  // with one.
  if (!text.empty() && text.back() != '\n') block += '\n';
  block += '\n';
  block += kIgnoreHeader;
  block += '\n';
  for (std::string_view entry : missing) {
    block += entry;
    block += '\n';
  }
  return block;
}

core::Status refuse_symlinked_ignore_file(const fs::path& root) {
  KIV_TRY_ASSIGN(std::optional<platform::FileKind> kind, platform::file_kind_no_follow(root / kIgnoreFile));
  // A missing file has no kind and passes, as the plan may create it.
  if (kind == platform::FileKind::Symlink)
    return core::fail(core::Error::rule_violation("initialization cannot append to a symlinked .gitignore"));
  return {};
}

core::Result<PlannedFileWrite> plan_file_write(const fs::path& root, std::string_view path,
                                               std::string text) {
  KIV_TRY_ASSIGN(std::optional<std::string> current,
                 read_optional_project_file(root, path, kPlannedFileReadCap));
  // Starts as a creation without a before fingerprint. An existing file turns it into no_change
  // when its bytes equal the text, otherwise into replace, and records the fingerprint that
  // verify_write_base later looks for.
  PlannedFileWrite write{.path = std::string(path), .action = "create"};
  if (current) {
    write.action = *current == text ? "no_change" : "replace";
    write.before_fingerprint = core::hash::sha256_fingerprint(*current);
  }
  write.after_fingerprint = core::hash::sha256_fingerprint(text);
  write.after_text = std::move(text);
  return write;
}

core::Result<Json> build_intake_plan(const fs::path& root, const Manifest& manifest,
                                     const PlannedFiles& planned, IntakeOperation operation,
                                     PlannedFileBasis basis) {
  KIV_TRY_ASSIGN(std::string project_root, root_text(root));
  KIV_TRY_ASSIGN(std::string proposed_text, source::manifest::manifest_to_toml(manifest));
  Json proposed_value = core::codec::to_json(manifest);
  KIV_TRY_ASSIGN(
      std::optional<std::string> current,
      read_optional_project_file(root, source::manifest::kManifestRelativePath, kCurrentManifestCap));
  std::string manifest_text = std::move(proposed_text);
  // Init keeps an existing manifest as it is, even if the proposal differs, so its write becomes
  // no_change. A source configuration keeps the current text when the value is the same, which
  // preserves its comments and layout, and otherwise plans the proposed text.
  if (current && (operation == IntakeOperation::Init || equivalent_manifest(*current, proposed_value))) {
    if (!core::text::is_valid_utf8(*current))
      return core::fail(core::Error::invalid_input("manifest must be UTF-8"));
    manifest_text = std::move(*current);
  }
  Json writes = Json::array();
  KIV_TRY_ASSIGN(PlannedFileWrite manifest_write,
                 plan_file_write(root, source::manifest::kManifestRelativePath, std::move(manifest_text)));
  writes.push_back(core::codec::to_json(manifest_write));

  if (operation == IntakeOperation::Init) {
    // Comes before the read, so that a link is answered with this refusal and not with whatever
    // the reader makes of it.
    KIV_TRY(refuse_symlinked_ignore_file(root));
    KIV_TRY_ASSIGN(std::optional<std::string> ignore,
                   read_optional_project_file(root, kIgnoreFile, kPlannedFileReadCap));
    std::string text = ignore.value_or(std::string());
    if (!core::text::is_valid_utf8(text))
      return core::fail(core::Error::invalid_input(".gitignore must be UTF-8"));
    // The block is complete before it is appended. If no entry is missing it is empty, and an
    // existing file is planned as no_change.
    text += ignore_block_to_append(text);
    KIV_TRY_ASSIGN(PlannedFileWrite ignore_write, plan_file_write(root, kIgnoreFile, std::move(text)));
    writes.push_back(core::codec::to_json(ignore_write));
  }
  for (const auto& [path, text] : planned) {
    PlannedFileWrite write{.path = path,
                           .action = "create",
                           .after_fingerprint = core::hash::sha256_fingerprint(text),
                           .after_text = text};
    // The row above assumes that the file does not exist and never looks at the disk. With this
    // basis the disk decides between create, replace and no_change.
    if (basis == PlannedFileBasis::AsFound) {
      KIV_TRY_ASSIGN(write, plan_file_write(root, path, text));
    }
    writes.push_back(core::codec::to_json(write));
  }

  source::indexer::PreviewSourceInventory snapshots;
  Json entries = Json::array();
  Json issues = Json::array();
  for (const SourceSpec& spec : manifest.sources)
    KIV_TRY(read_source(root, manifest, spec, planned, snapshots, entries, issues));
  sort_entries(entries);

  // A failed trial does not fail the plan. Its error becomes a single project issue with both
  // flags false, so the preview can still show the writes and the reason.
  auto preflight = semantic_preflight(root, manifest, snapshots);
  Json semantic;
  if (preflight) {
    semantic = std::move(*preflight);
  } else {
    semantic = {
        {"can_apply", false},
        {"can_execute", false},
        {"issues",
         Json::array(
             {{{"domain", "project"}, {"source", nullptr}, {"error", error_json(preflight.error())}}})}};
  }
  // The reference keeps the returned copy alive for the whole block.
  if (const Json& rows = member_or_null(semantic, "issues"); rows.is_array()) {
    for (const Json& row : rows) {
      // A source that could not be read may be reported again by the indexing; this keeps one row
      // for it.
      const bool seen =
          std::any_of(issues.begin(), issues.end(), [&](const Json& i) { return same_issue(i, row); });
      if (!seen) issues.push_back(row);
    }
  }
  // Issues from reading count as much as those from indexing, so a scan that passed cannot make
  // the plan applicable alone. This must precede the plan below, which copies can_apply out of the
  // semantic part.
  if (!issues.empty()) {
    semantic["can_apply"] = false;
    semantic["can_execute"] = false;
  }

  // Braced lists are evaluated from left to right, so can_apply is read from the semantic part
  // before that part is moved in further down. Keep this order when adding members.
  Json plan = {{"atomicity", kPlanAtomicity},
               {"authority_mapping", std::move(proposed_value)},
               {"can_apply", member_or_null(semantic, "can_apply")},
               {"operation", operation == IntakeOperation::Init ? "init" : "source.configure"},
               {"project_root", std::move(project_root)},
               {"runtime_effects", runtime_effects(operation, !planned.empty())},
               {"runtime_write_performed", false},
               {"semantic", std::move(semantic)},
               {"source_issues", std::move(issues)},
               {"source_snapshots", std::move(entries)},
               {"source_write_performed", false},
               {"version", 1},
               {"writes", std::move(writes)}};
  // The hash is taken before the member is added, so it covers the rest of the plan. To recompute
  // it, remove "fingerprint" first.
  plan["fingerprint"] = core::hash::sha256_fingerprint(core::json::compact(plan));
  return plan;
}

core::Result<Json> semantic_preflight(const fs::path& root, const Manifest& manifest,
                                      const source::indexer::PreviewSourceInventory& snapshots) {
  KIV_TRY_ASSIGN(std::optional<platform::FileKind> store_kind, platform::file_kind(root / kStoreFile));
  // Stays null when there is no usable store, which tells a first intake from one over recorded
  // sources.
  Json basis = nullptr;
  std::optional<store::opening::DiskSnapshot> disk;  // declared first: outlives the store opened in it
  std::optional<store::opening::StoreHandle> store;
  // A store whose creation stopped before it knew a project is as good as none.
  bool blank = false;
  if (store_kind) {
    KIV_TRY_ASSIGN(blank, store::opening::store_holds_no_project(root / kStoreFile,
                                                                 store::opening::memory_copy_limit()));
  }
  if (!store_kind || blank) {
    KIV_TRY_ASSIGN(store, store::opening::open_blank_memory_store());
  } else {
    // Both only as checks: the copy is read from the file they lead to. The store is never opened but
    // by SQLite, whose connections' locks any descriptor of the process's own would release once closed.
    KIV_TRY_ASSIGN(fs::path runtime, resolve_project_root(root.string(), RootMode::Read));
    KIV_TRY(source::access::require_exact_file(runtime / "state.db"));
    // Read in place and copied page by page to a private file on disk, where the scan writes (a store
    // of an older schema upgraded there, as the accept upgrades the store).
    KIV_TRY_ASSIGN(disk, store::opening::snapshot_onto_disk(runtime / "state.db"));
    store = std::move(disk->store);
    KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                   source::project::find_project_by_root(*store, root));
    KIV_TRY_ASSIGN(std::vector<store::sources::Source> sources,
                   store::sources::list_active_sources(*store, project.id));
    // Read before the indexing below, which writes to this same copy. As part of the hashed plan,
    // the rows make a later change to the recorded sources show up as a different fingerprint.
    Json rows = Json::array();
    for (const store::sources::Source& s : sources)
      rows.push_back({{"id", s.id},
                      {"revision", s.revision},
                      {"locator", s.locator},
                      {"fingerprint", s.fingerprint},
                      {"config", s.config}});
    basis = {{"project_id", project.id}, {"sources", std::move(rows)}};
  }
  // Indexes the snapshots already taken, so the verdict concerns the same bytes whose fingerprints
  // the plan lists.
  KIV_TRY_ASSIGN(core::records::ProjectionSummary scan,
                 source::indexer::index_sources_cli(*store, root, manifest, snapshots));
  Json rows = Json::array();
  for (const auto& issue : scan.issues) rows.push_back(index_issue_row(manifest, issue));
  KIV_TRY_ASSIGN(const runtime::organization::OrganizationReport report,
                 diagnose_indexed_project(*store, scan));
  const Json organization = core::codec::to_json(report);
  // can_apply comes from the indexing and can_execute from the diagnosis of the result, so a plan
  // may be applicable while the project is not yet ready for execution.
  return Json{{"version", 1},
              {"can_apply", scan.ok},
              {"can_execute", member_or_null(organization, "business_execution_ready")},
              {"source_basis", std::move(basis)},
              {"issues", std::move(rows)},
              {"organization_state", member_or_null(organization, "state")},
              {"gap_total", member_or_null(organization, "gap_total")},
              {"gaps", compact_gap_entries(member_or_null(organization, "gaps"))},
              {"truncated", member_or_null(organization, "truncated")},
              {"executable_work", member_or_null(organization, "executable_work")},
              {"executable_work_total", member_or_null(organization, "executable_work_total")},
              {"source_write_performed", false},
              {"runtime_write_performed", false},
              {"storage", "private_memory"}};
}

core::Result<runtime::organization::OrganizationReport> diagnose_indexed_project(
    store::opening::StoreHandle& store, const core::records::ProjectionSummary& scan) {
  // The store must already hold the outcome of this scan: the scan gives just the project id and
  // the completeness flag, while the project, work items and readiness are read from the store.
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, scan.project_id));
  KIV_TRY_ASSIGN(const std::vector<store::projection::ProjectedWorkItem> items,
                 store::work::list_work_items(store, project.id));
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(const store::work::WorkListing readiness,
                 store::work::list_work_items_with_readiness(store, project.id, std::nullopt, now));
  KIV_TRY_ASSIGN(runtime::organization::OrganizationDiagnosis diagnosis,
                 runtime::organization::diagnose_organization(store, project, std::nullopt, std::nullopt,
                                                              scan.projection_complete, items, readiness));
  return std::move(diagnosis.report);
}

Json compact_gap_entries(const Json& gaps) {
  Json entries = Json::array();
  // Anything but an array gives an empty list. Each gap is cut down to four members, with null for
  // one it lacks.
  if (!gaps.is_array()) return entries;
  for (const Json& gap : gaps) {
    Json entry = Json::object();
    for (const char* key : {"code", "target", "detail", "action"}) entry[key] = member_or_null(gap, key);
    entries.push_back(std::move(entry));
  }
  return entries;
}

core::Result<std::vector<PlannedFileWrite>> plan_writes(const Json& plan) {
  // A plan without "writes" reaches the reader as null, not as an empty list.
  return core::codec::read<std::vector<PlannedFileWrite>>(member_or_null(plan, "writes"));
}

core::Status check_preview_fingerprint(const Json& plan, std::optional<std::string_view> expected) {
  if (!expected) return {};
  const Json fingerprint = member_or_null(plan, "fingerprint");
  // Compares the stored fingerprint without hashing again, so a change on disk is noticed when the
  // plan was built after it. A missing or non-string fingerprint is a conflict; without an
  // expected value there is no check at all.
  if (fingerprint.is_string() && fingerprint.get_ref<const std::string&>() == *expected) return {};
  return core::fail(core::Error::source_conflict(
      "intake preview changed; refresh and review source/configuration/ignore effects before accepting"));
}

core::Status require_applicable_plan(const Json& plan) {
  const Json can_apply = member_or_null(plan, "can_apply");
  // A null, missing or non-boolean verdict is refused like false, and the refusal carries the
  // source issues of the plan.
  if (can_apply.is_boolean() && can_apply.get<bool>()) return {};
  return core::fail(core::Error::intake_preflight_rejected(member_or_null(plan, "source_issues"), false));
}

core::Status verify_write_base(const fs::path& root, const PlannedFileWrite& write) {
  KIV_TRY_ASSIGN(std::optional<std::string> current,
                 read_optional_project_file(root, write.path, kPlannedFileReadCap));
  // Without a before fingerprint the file must still be absent, so even an empty file created
  // since the preview is a conflict. With one, the file must exist and hash to the same value; a
  // deleted file fails too.
  const bool unchanged = current ? write.before_fingerprint == core::hash::sha256_fingerprint(*current)
                                 : !write.before_fingerprint.has_value();
  if (unchanged) return {};
  return core::fail(core::Error::source_conflict(write.path + " changed after preview"));
}

}  // namespace kiv::runtime::onboarding

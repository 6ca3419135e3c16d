/*
 * Gathers what a status needs from the store and renders it as JSON. `read_status` does the
 * reading, in a fixed order: items, then their readiness, then the organization diagnosis made
 * from both. The resulting `StatusReads` is handed to `full_status_view` and `ready_queue_json`,
 * which read nothing further from the store, so their numbers agree with each other. When the
 * store cannot be opened there are no reads, and `unopenable_status` builds the answer from the
 * error and the project folder.
 */
#include "runtime/status/status_views.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/organization/intake_guidance.hpp"
#include "runtime/status/summary_text.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/root_rebinding.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::status {
namespace {

using core::Json;
using store::projection::ProjectedWorkItem;

// These caps bound only the lists; the totals beside them count everything.
constexpr size_t kFullViewCurrentCap = 5;
constexpr size_t kBlockedSampleCap = 3;

// Accepts null and non-objects and answers null, so lookups can be chained without a check at each
// level.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Claimed and in-progress items by priority (none before any, then by
// bytes), then by key.
std::vector<const ProjectedWorkItem*> current_items(const std::vector<ProjectedWorkItem>& items) {
  // The pointers lead into the caller's list, which must outlive the result and must not grow or
  // be reordered meanwhile.
  std::vector<const ProjectedWorkItem*> current;
  for (const ProjectedWorkItem& item : items) {
    if (is_current_work(item)) current.push_back(&item);
  }
  // An empty optional compares less than any value, which puts items without a priority first. The
  // rest is plain string order: "10" sorts before "9", and key W-10 before W-2.
  std::ranges::stable_sort(current, [](const ProjectedWorkItem* a, const ProjectedWorkItem* b) {
    return std::tie(a->record.priority, a->record.meta.external_key) <
           std::tie(b->record.priority, b->record.meta.external_key);
  });
  return current;
}

// The first current item the organization allows to execute, else the first
// such ready item. The diagnosis's key set is used rather than the report's
// list, which holds only the first keys of a large project.
const ProjectedWorkItem* suggested_work(const std::vector<const ProjectedWorkItem*>& current,
                                        const StatusReads& reads) {
  const auto& executable = reads.organization.executable_keys;
  // Work already begun wins over ready work, whatever their priorities: an executable current item
  // is returned before the ready list is looked at.
  for (const ProjectedWorkItem* item : current) {
    if (executable.contains(item->record.meta.external_key)) return item;
  }
  for (const store::work::ListedReadiness& entry : reads.readiness.ready) {
    if (executable.contains(entry.item().record.meta.external_key)) return &entry.item();
  }
  return nullptr;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Looks at the entry itself and not at a link's target, so a dangling symlink counts as present.
// The error code keeps a failed lookup from throwing while another failure is being reported.
bool runtime_entry_exists(const std::filesystem::path& root, const char* name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(root / ".kiv" / name, ec));
}

// Whether anything of a project is there, so that the failure is an
// unreadable project rather than one never initialized.
bool project_traces_exist(const std::filesystem::path& root) {
  return runtime_entry_exists(root, "project.toml") || runtime_entry_exists(root, "state.db");
}

// A readable manifest and no store: a clone of an initialised project, which
// init takes up as it is. A manifest that cannot be read is the sources' error.
bool store_missing_beside_manifest(const std::filesystem::path& root, const core::Error& error) {
  // The manifest is loaded last, once the error kind and the two entries already fit. If it does
  // not load, the answer is false and the caller falls through to the inventory preview.
  return error.kind == core::ErrorKind::NotFound && !runtime_entry_exists(root, "state.db") &&
         runtime_entry_exists(root, "project.toml") && source::manifest::load_manifest(root).has_value();
}

}  // namespace

// Goes by the status recorded for the item alone: a claim held on an item whose status is still
// ready does not make it current.
bool is_current_work(const ProjectedWorkItem& item) {
  return item.record.status == core::WorkStatus::Claimed ||
         item.record.status == core::WorkStatus::InProgress;
}

UnopenableStatus unopenable_status(const std::filesystem::path& root, const core::Error& error) {
  // Chooses one report by the first condition that holds, from specific to general. The two
  // recognized refusals, a store recorded elsewhere and an older schema, are tested before the
  // general storage kind, so that neither can be reported as an unreadable store. A missing store
  // beside a good manifest comes next, and whatever is left gets the inventory preview.
  const core::ErrorReport rendered = core::render_report(error);
  // A failure of the store is the store's to report; the sources are not at fault.
  // A store recorded for another folder is readable; its refusal names the way on.
  const bool elsewhere = store::sources::is_recorded_elsewhere(error);
  organization::OrganizationReport report =
      elsewhere ? organization::build_recorded_elsewhere_report(rendered.message)
      // An intact store of an older schema is sound: its upgrade, not a repair or a restore, is the way on.
      : store::opening::is_older_schema_error(error)
          ? organization::build_outdated_store_report(rendered.message)
      : error.kind == core::ErrorKind::Storage ? organization::build_unreadable_store_report(rendered.message)
      : store_missing_beside_manifest(root, error)
          ? organization::build_store_missing_report(rendered.message)
          : organization::build_inventory_preview_actions(project_traces_exist(root), rendered.message);
  // The total is null and not 0: the items could not be counted, which differs from a project that
  // has none.
  Json value{{"error", core::codec::to_json(rendered)},
             {"next_action", report.next_action},
             {"ok", false},
             {"organization", core::codec::to_json(report)},
             {"total", nullptr}};
  // The JSON has already been filled from the report, so the report can be moved out to the caller
  // here.
  return {std::move(value), std::move(report)};
}

// The first step that fails ends the read with its error, so a caller never gets reads with some
// parts missing.
core::Result<StatusReads> read_status(store::opening::StoreHandle& store,
                                      const store::sources::ProjectRecord& project,
                                      std::optional<std::string> branch_id,
                                      const std::optional<std::string>& source_sha,
                                      bool projection_complete) {
  StatusReads reads;
  // The parameter is moved from here; everything below has to use `reads.branch_id`.
  reads.branch_id = std::move(branch_id);
  KIV_TRY_ASSIGN(std::vector<ProjectedWorkItem> items, store::work::list_work_items(store, project.id));
  // The list is shared and constant because the readiness is computed over these same items and
  // handed the same pointer; one list serves every view.
  reads.work_items = std::make_shared<const std::vector<ProjectedWorkItem>>(std::move(items));
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(reads.readiness, store::work::list_work_items_with_readiness(
                                      store, project.id, reads.branch_id, now, reads.work_items));
  // Comes last because it takes both the items and the readiness read above, and so judges the
  // same state that the views will show.
  KIV_TRY_ASSIGN(reads.organization,
                 organization::diagnose_organization(store, project, reads.branch_id, source_sha,
                                                     projection_complete, reads.items(), reads.readiness));
  return reads;
}

// The item's `source` must be set, as it is dereferenced for the freshness, the revision and the
// policy. Absent optional values become null instead of being left out, so the set of keys is the
// same for every item. The title stands in for the summary only when that is an empty string; one
// made of spaces is kept.
Json work_item_view_json(const ProjectedWorkItem& item) {
  const core::WorkItem& work = item.record;
  const store::records::Source& source = *item.source;
  // A source without adapter options, or with options that hold no policy, ends in null here and
  // is shown as null.
  const Json* policy = member(member(&source.config, "adapter_options"), "ordinary_work_policy");
  return Json{
      {"archived", work.archived},
      {"blocker", optional_json(work.blocker)},
      {"external_key", work.meta.external_key},
      {"freshness", core::codec::to_json(source.freshness)},
      {"id", work.meta.id},
      {"milestone", optional_json(work.milestone)},
      {"next_action", work.next_action},
      {"ordinary_completion",
       work.ordinary_completion ? core::codec::to_json(*work.ordinary_completion) : Json(nullptr)},
      {"ordinary_work_policy", policy != nullptr ? *policy : Json(nullptr)},
      {"owner", optional_json(work.owner)},
      {"priority", optional_json(work.priority)},
      {"raw_status", work.raw_status},
      {"revision", work.meta.revision},
      {"source_ref", core::codec::to_json(work.meta.source_ref)},
      {"source_revision", source.revision},
      {"status", core::codec::to_json(work.status)},
      {"summary", summary_text(work.summary.empty() ? work.title : work.summary)},
      {"title", work.title},
  };
}

// Keeps the order of the given claims; a claim without an expiry shows null, and no claims give an
// empty array.
Json active_claims_json(const std::vector<store::records::ClaimRecord>& claims) {
  Json out = Json::array();
  for (const store::records::ClaimRecord& claim : claims) {
    out.push_back(Json{{"agent_id", claim.agent_id},
                       {"expires_at", claim.expires_at ? Json(*claim.expires_at) : Json(nullptr)},
                       {"id", claim.id},
                       {"session_id", claim.session_id}});
  }
  return out;
}

namespace {

// Extends the item view with the readiness fields, so an entry of the ready queue holds everything
// a plain item view does, under the same names.
Json ready_view(const ProjectedWorkItem& item, bool ready,
                const std::vector<store::work::WorkBlocker>& blockers,
                const std::vector<store::records::ClaimRecord>& claims) {
  Json view = work_item_view_json(item);
  Json diagnostics = Json::array();
  for (const store::work::WorkBlocker& blocker : blockers)
    diagnostics.push_back(core::codec::to_json(blocker));
  view["ready"] = ready;
  view["diagnostics"] = std::move(diagnostics);
  view["active_claims"] = active_claims_json(claims);
  return view;
}

}  // namespace

Json ready_json(const store::work::WorkReadiness& entry) {
  return ready_view(entry.item, entry.ready, entry.blockers, entry.active_claims);
}

// A listed entry hands out its item and blockers through calls where `WorkReadiness` has them as
// members; both overloads end in the same shape.
Json ready_json(const store::work::ListedReadiness& entry) {
  return ready_view(entry.item(), entry.ready, entry.blockers(), entry.active_claims);
}

// Held means ready by the store's reckoning but missing from the diagnosis's key set. With B and C
// ready and only C in the set, B is held. An entry that is not ready is never held, so blocked
// work is not counted here as well.
bool held_by_organization(const store::work::ListedReadiness& entry,
                          const organization::OrganizationDiagnosis& organization) {
  return entry.ready && !organization.executable_keys.contains(entry.item().record.meta.external_key);
}

namespace {

// Scans only the ready list, so the result never exceeds the ready total shown next to it.
size_t held_ready_count(const StatusReads& reads) {
  return static_cast<size_t>(std::ranges::count_if(reads.readiness.ready, [&](const auto& entry) {
    return held_by_organization(entry, reads.organization);
  }));
}

}  // namespace

// The limit applies to the ready list only; the blocked list is always a sample of at most three,
// and the totals are uncapped. A limit of 0 shows no ready item and still reports the total.
// `truncated` is set only when something was left out: 5 ready items with a limit of 5 are not
// truncated.
Json ready_queue_json(const StatusReads& reads, uint64_t limit) {
  const std::vector<store::work::ListedReadiness>& ready = reads.readiness.ready;
  const std::vector<store::work::ListedReadiness>& blocked = reads.readiness.blocked;
  // Per distinct code: how many blocked entries carry it.
  std::array<uint64_t, store::work::kBlockerCodes.size()> carrying{};
  // Each entry adds at most 1 per code, however often it carries it: an item missing two
  // dependencies raises `missing_dependency` by 1.
  for (const store::work::ListedReadiness& entry : blocked)
    for (size_t c = 0; c < carrying.size(); ++c) carrying[c] += entry.blocker_counts.by_code[c] > 0 ? 1 : 0;
  Json diagnostic_counts = Json::object();
  // Codes that no blocked entry carries are left out, so a reader must take an absent code as
  // zero.
  for (size_t c = 0; c < carrying.size(); ++c)
    if (carrying[c] > 0) diagnostic_counts[std::string(store::work::kBlockerCodes[c])] = carrying[c];
  const size_t shown = std::min<uint64_t>(limit, ready.size());
  Json ready_views = Json::array();
  for (size_t i = 0; i < shown; ++i) ready_views.push_back(ready_json(ready[i]));
  Json blocked_sample = Json::array();
  for (size_t i = 0; i < blocked.size() && i < kBlockedSampleCap; ++i) {
    blocked_sample.push_back(ready_json(blocked[i]));
  }
  return Json{
      {"blocked_sample", std::move(blocked_sample)},
      {"blocked_total", blocked.size()},
      {"branch_id", optional_json(reads.branch_id)},
      {"diagnostic_counts", std::move(diagnostic_counts)},
      {"held_ready_count", held_ready_count(reads)},
      {"organization", core::codec::to_json(reads.organization.report)},
      {"queue_basis", kQueueBasis},
      {"ready", std::move(ready_views)},
      {"ready_total", ready.size()},
      {"truncated", limit < ready.size()},
  };
}

// `suggested` in the result points into the items held by `reads`, so it may be used only while
// those are alive.
FullStatusView full_status_view(const store::sources::ProjectRecord& project, const StatusReads& reads) {
  const organization::OrganizationReport& report = reads.organization.report;
  Json counts = Json::object();
  for (const ProjectedWorkItem& item : reads.items()) {
    // Indexing creates a null member the first time a status is seen, which is then set to 1. Two
    // ready items take the count from null to 1 to 2, and a status that no item has never appears.
    Json& count = counts[core::codec::to_json(item.record.status).get<std::string>()];
    count = count.is_null() ? uint64_t{1} : count.get<uint64_t>() + 1;
  }
  const std::vector<const ProjectedWorkItem*> current = current_items(reads.items());
  Json current_views = Json::array();
  for (size_t i = 0; i < current.size() && i < kFullViewCurrentCap; ++i) {
    current_views.push_back(work_item_view_json(*current[i]));
  }
  FullStatusView out;
  out.suggested = suggested_work(current, reads);
  // The report's advice stands unless three things hold: the organization is ready for execution,
  // an item is suggested, and its next action is not blank. An item whose next action is only
  // spaces therefore stays in `suggested_work` while the report keeps the say on what to do next.
  out.next_action = report.next_action;
  if (report.business_execution_ready && out.suggested != nullptr &&
      !core::text::is_blank(out.suggested->record.next_action)) {
    out.next_action = out.suggested->record.next_action;
  }
  out.value = Json{
      {"project", project.name},
      {"project_id", project.id},
      {"branch_id", optional_json(reads.branch_id)},
      {"counts", std::move(counts)},
      {"total", reads.items().size()},
      {"current", std::move(current_views)},
      {"current_total", current.size()},
      {"ready_count", reads.readiness.ready.size()},
      {"held_ready_count", held_ready_count(reads)},
      {"blocked_count", reads.readiness.blocked.size()},
      {"next_action", out.next_action},
      {"suggested_work", out.suggested != nullptr ? work_item_view_json(*out.suggested) : Json(nullptr)},
      {"organization", core::codec::to_json(report)},
  };
  return out;
}

}  // namespace kiv::runtime::status

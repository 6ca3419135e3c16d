/*
 * Turns one snapshot read of a project into the output of the status and ready commands. A run
 * gathers branch, work items, readiness and organization diagnosis in that order, since later
 * reads take the earlier ones as input, then shapes them into a JSON view and a matching text. The
 * full view is built here; the action and summary views come from the runtime as JSON, and their
 * text is rendered by looking members up in that JSON. The snapshot revision is verified before
 * the view is emitted, and the source refresh check comes last, so it decides the returned status
 * but not whether the view is printed.
 */
#include "kiv/status_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error_report.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "kiv/read_frame.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/organization/intake_guidance.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_summary.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::cli {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::organization::OrganizationDiagnosis;
using runtime::organization::OrganizationReport;
using store::projection::ProjectedWorkItem;

// Caps the array, not the count: with 8 current items the view lists 5 and current_total still
// says 8.
constexpr size_t kFullViewCurrentCap = 5;
// Blocked entries beyond this are left out of the sample, but blocked_total and diagnostic_counts
// still cover them.
constexpr size_t kBlockedSampleCap = 3;
constexpr std::string_view kQueueBasis =
    "new claims only; blocked_total means not selectable, including active work; use status for continuation "
    "and waits";

// ---- reading the members a text line shows ----------------------------------

const Json* member(const Json* object, std::string_view key) {
  // Accepting null lets lookups nest: member(member(x, "a"), "b") is null when x is no object or
  // either step is missing. The result points into the given object, so it must not outlive it or
  // a change to it.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A member shown as JSON: compact, null when missing.
std::string as_json(const Json* value) {
  return value == nullptr ? "null" : core::json::compact(*value);
}

// A member shown as text: the text itself, empty when missing or not a text.
std::string as_text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// ---- the project that cannot be opened --------------------------------------

// Whether anything of a project is there, so that the failure is an
// unreadable project rather than one never initialized.
bool project_traces_exist(const fs::path& root) {
  // The error code overload keeps a failed lookup from throwing; such a failure counts as "not
  // there". symlink_status does not follow links, so a dangling link still counts as a trace.
  std::error_code ec;
  for (const char* name : {"project.toml", "state.db"}) {
    if (fs::exists(fs::symlink_status(root / ".kiv" / name, ec))) return true;
  }
  return false;
}

// Prints an organization report for a project that did not open, then returns the original error,
// so the command still fails after giving the user a next step. If the printing itself fails, that
// error is returned instead.
core::Status report_unopenable(Frame& frame, const fs::path& root, core::Error error) {
  // Rendered up front because error is moved into the returned status at the end.
  const core::ErrorReport rendered = core::render_report(error);
  const OrganizationReport report =
      runtime::organization::build_inventory_preview_actions(project_traces_exist(root), rendered.message);
  // total is null rather than 0, because no items were read and their number is unknown.
  const Json view{{"error", core::codec::to_json(rendered)},
                  {"next_action", report.next_action},
                  {"ok", false},
                  {"organization", runtime::organization::serialize_organization_report(report)},
                  {"total", nullptr}};
  KIV_TRY(emit_output(frame.out, view,
                      without_final_newline(runtime::organization::render_organization_text(report)),
                      frame.globals.json));
  return core::fail(std::move(error));
}

// ---- the full view ----------------------------------------------------------

// What every view is built from, all read from the one snapshot.
struct StatusReads {
  // Without a value here, the views write branch_id as null.
  std::optional<std::string> branch_id;
  // current_items and suggested_work return pointers into this vector and into readiness, so the
  // struct must outlive them and its lists must not change meanwhile.
  std::vector<ProjectedWorkItem> items;
  store::work::WorkListing readiness;
  OrganizationDiagnosis organization;
};

bool is_current(const ProjectedWorkItem& item) {
  return item.record.status == core::WorkStatus::Claimed ||
         item.record.status == core::WorkStatus::InProgress;
}

// Claimed and in-progress items by priority (none before any, then by
// bytes), then by key.
std::vector<const ProjectedWorkItem*> current_items(const std::vector<ProjectedWorkItem>& items) {
  std::vector<const ProjectedWorkItem*> current;
  for (const ProjectedWorkItem& item : items) {
    if (is_current(item)) current.push_back(&item);
  }
  // An empty optional compares less than any value, and strings compare by bytes, not as numbers:
  // priorities "2", none and "10" come out as none, "10", "2". Items equal in both priority and
  // key keep their listing order.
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
  // Work already taken wins over work that could be claimed, whatever their priorities. Since
  // current is sorted, the first hit is also the one that sorts lowest.
  for (const ProjectedWorkItem* item : current) {
    if (executable.contains(item->record.meta.external_key)) return item;
  }
  // Ready entries are tried in the order the readiness listing gave them; they are not sorted
  // again here.
  for (const store::work::WorkReadiness& entry : reads.readiness.ready) {
    if (executable.contains(entry.item.record.meta.external_key)) return &entry.item;
  }
  return nullptr;
}

// The same result in two forms. Both go to emit_output together with the json flag, so a change to
// one usually needs a matching look at the other.
struct View {
  Json value;
  std::string text;
};

// Builds the view for a status request without a scope. It expects reads to come from the same
// snapshot as read, since it mixes project fields from one with totals from the other.
View full_view(const ProjectRead& read, const StatusReads& reads) {
  const OrganizationReport& report = reads.organization.report;
  Json counts = Json::object();
  for (const ProjectedWorkItem& item : reads.items) {
    // Indexing a missing key inserts null, which marks the first item of a status. Statuses A, B,
    // A give A 2 and B 1; a status that no item has gets no key at all, not a zero.
    Json& count = counts[core::codec::to_json(item.record.status).get<std::string>()];
    count = count.is_null() ? uint64_t{1} : count.get<uint64_t>() + 1;
  }
  const std::vector<const ProjectedWorkItem*> current = current_items(reads.items);
  Json current_views = Json::array();
  for (size_t i = 0; i < current.size() && i < kFullViewCurrentCap; ++i) {
    current_views.push_back(work_item_view_json(*current[i]));
  }
  const ProjectedWorkItem* suggested = suggested_work(current, reads);
  std::string next_action = report.next_action;
  // The item's own next action replaces the organization's advice when business execution is ready
  // and the item has non-blank text. In other cases the advice stays, even if an item is
  // suggested.
  if (report.business_execution_ready && suggested != nullptr &&
      !core::text::is_blank(suggested->record.next_action)) {
    next_action = suggested->record.next_action;
  }

  // The metadata goes in first, so a key assigned below wins over a metadata key of the same name.
  // scoped_view does it the other way round.
  Json view = read_metadata_json(read);
  view["project"] = read.project.name;
  view["project_id"] = read.project.id;
  view["branch_id"] = reads.branch_id ? Json(*reads.branch_id) : Json(nullptr);
  view["counts"] = std::move(counts);
  view["total"] = reads.items.size();
  view["current"] = std::move(current_views);
  view["current_total"] = current.size();
  view["ready_count"] = reads.readiness.ready.size();
  view["blocked_count"] = reads.readiness.blocked.size();
  // Copied, not moved, because the text below prints it too.
  view["next_action"] = next_action;
  view["suggested_work"] = suggested != nullptr ? work_item_view_json(*suggested) : Json(nullptr);
  view["organization"] = runtime::organization::serialize_organization_report(report);

  std::string text = fmt::format("Project: {}\nRevision: {}\nWork: {} total; {} ready; {} not selectable\n",
                                 read.project.name, read.project.project_revision, reads.items.size(),
                                 reads.readiness.ready.size(), reads.readiness.blocked.size());
  if (suggested != nullptr) {
    const core::WorkItem& work = suggested->record;
    text += fmt::format("Current: {} — {}\nStatus: {}\nBlocker: {}\n", work.meta.external_key, work.title,
                        work.raw_status, work.blocker.value_or("none"));
  }
  // Source warnings and issues are read back from the metadata in view, so this has to run before
  // view is moved into the result.
  text += fmt::format("Next: {}\nSource warnings: {}; issues: {}\n", next_action,
                      core::json::compact(view["source_warnings"]), view["source_issues"].size());
  text += runtime::organization::render_organization_text(report);
  return {std::move(view), std::move(text)};
}

// ---- reading the project once for every view ---------------------------------

core::Result<StatusReads> read_status(ProjectRead& read, const StatusRequest& request) {
  StatusReads reads;
  // The branch comes first because both readiness and the diagnosis are worked out for it.
  KIV_TRY_ASSIGN(reads.branch_id, select_branch(read, request.branch));
  KIV_TRY_ASSIGN(reads.items, store::work::list_work_items(read.store, read.project.id));
  // One clock reading serves the whole listing, so no two items are judged at different times.
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(reads.readiness, store::work::list_work_items_with_readiness(
                                      read.store, read.project.id, reads.branch_id, now, reads.items));
  // A read without a source refresh counts as complete; one with a refresh is complete only if its
  // projection_complete is set.
  const bool complete = !read.source_refresh || read.source_refresh->projection_complete;
  KIV_TRY_ASSIGN(reads.organization, runtime::organization::diagnose_organization(
                                         read.store, read.project, reads.branch_id, request.source_sha,
                                         complete, reads.items, reads.readiness));
  return reads;
}

// The action or summary report of the runtime, with the read's metadata
// merged over it.
core::Result<View> scoped_view(ProjectRead& read, const StatusRequest& request, const StatusReads& reads) {
  // The caller must have checked that scope is set, as run_status does before choosing this path.
  const StatusScope& scope = *request.scope;
  const runtime::status::SummarySelection selection{scope.work, scope.goal, scope.milestone};
  const runtime::status::StatusInputs inputs{read.store,  read.project,    selection,
                                             reads.items, reads.readiness, reads.organization};
  Json report;
  if (request.action) {
    // Stays empty when no queue was asked for, and the builder is then called without a page.
    std::optional<runtime::status::QueueRequest> page;
    if (request.queue)
      page = runtime::status::QueueRequest{request.queue->queue, request.queue->offset,
                                           request.queue->page_size};
    KIV_TRY_ASSIGN(report, runtime::status::build_action_report(inputs, page));
  } else {
    KIV_TRY_ASSIGN(report, runtime::status::build_status_summary(inputs));
  }
  // update replaces whole top-level values and does not merge nested objects.
  report.update(read_metadata_json(read));  // the read's keys replace the builder's
  // Rendered after the merge, so the text shows the same values as the JSON, and before report is
  // moved away.
  std::string text = request.action ? render_action_text(read.project.name, report)
                                    : render_summary_text(read.project.name, report);
  return View{std::move(report), std::move(text)};
}

}  // namespace

// Rejects option combinations that do not fit and turns the rest into a request. It touches no
// project data, so bad input fails before anything is opened.
core::Result<StatusRequest> status_request(const runtime::status::StatusInput& args) {
  if (args.queue && args.view != "action") {
    return core::fail(core::Error::invalid_input("--queue requires --view action"));
  }
  const bool has_selector = !args.work.empty() || args.goal || args.milestone;
  if (args.view == "full" && has_selector) {
    return core::fail(core::Error::invalid_input("scope selectors require --view action or summary"));
  }
  StatusRequest request;
  request.branch = args.branch;
  request.source_sha = args.source_sha;
  request.cached = args.cached;
  // The presence of scope is what sends run_status down the scoped path, so it is set even without
  // selectors. View "summary" with no selectors gives a scope with an empty work list and action
  // false; view "full" leaves scope empty.
  if (args.view != "full") request.scope = StatusScope{args.work, args.goal, args.milestone};
  request.action = args.view == "action";
  // offset and page_size count only along with a queue; without one they are dropped.
  if (args.queue) request.queue = QueueRequest{*args.queue, args.offset, args.page_size};
  return request;
}

Json work_item_view_json(const store::projection::ProjectedWorkItem& item) {
  const core::WorkItem& work = item.record;
  // item.source must be set, since it is dereferenced here.
  const store::records::Source& source = *item.source;
  // Null when the source config has no adapter_options object or that object has no policy; the
  // view then shows null.
  const Json* policy = member(member(&source.config, "adapter_options"), "ordinary_work_policy");
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  // The set of keys is the same for each item, with null for what is absent, so readers need not
  // test for missing keys. An empty summary falls back to the title.
  return Json{
      {"archived", work.archived},
      {"blocker", optional_text(work.blocker)},
      {"external_key", work.meta.external_key},
      {"freshness", core::codec::to_json(source.freshness)},
      {"id", work.meta.id},
      {"milestone", optional_text(work.milestone)},
      {"next_action", work.next_action},
      {"ordinary_completion",
       work.ordinary_completion ? core::codec::to_json(*work.ordinary_completion) : Json(nullptr)},
      {"ordinary_work_policy", policy != nullptr ? *policy : Json(nullptr)},
      {"owner", optional_text(work.owner)},
      {"priority", optional_text(work.priority)},
      {"raw_status", work.raw_status},
      {"revision", work.meta.revision},
      {"source_ref", core::codec::to_json(work.meta.source_ref)},
      {"source_revision", source.revision},
      {"status", core::codec::to_json(work.status)},
      {"summary", screen_display_text(work.summary.empty() ? work.title : work.summary)},
      {"title", work.title},
  };
}

// Renders the progress of one work item, or nothing when progress is null. A replacement is
// printed in place of the source's own text, and the source's truncated flag is then ignored,
// since the shortened text is not shown.
std::string render_work_text(const Json& progress, std::optional<std::string_view> replacement) {
  if (progress.is_null()) return {};
  std::string out;
  const Json* source = member(&progress, "source_next_action");
  const Json* locator = member(source, "locator");
  // Numbers go through as_json and show "null" when missing, while a missing text shows as empty.
  // That difference keeps an absent timestamp visible.
  out += fmt::format("  Source next: {}\n    Source: {} r{}; projected_at (Unix ms): {}\n",
                     replacement ? std::string(*replacement) : as_text(member(source, "text")),
                     locator != nullptr && locator->is_string() ? locator->get<std::string>() : "unknown",
                     as_json(member(source, "source_revision")), as_json(member(source, "projected_at")));
  const Json* checkpoint = member(&progress, "latest_checkpoint_next_action");
  // A missing checkpoint and a null one mean the same: none in this scope.
  const bool has_checkpoint = checkpoint != nullptr && !checkpoint->is_null();
  if (has_checkpoint) {
    const Json* caller = member(member(checkpoint, "actor"), "agent_id");
    out += fmt::format(
        "  Checkpoint next: {}\n    Checkpoint: {}; session: {}; recorded_at (Unix ms): {}\n"
        "    Caller: {} (unverified); session label: {} (not caller proof)\n    Context hash: unverified. "
        "{}\n",
        as_text(member(checkpoint, "text")), as_text(member(checkpoint, "checkpoint_id")),
        as_text(member(checkpoint, "session_id")), as_json(member(checkpoint, "recorded_at")),
        caller != nullptr && caller->is_string() ? caller->get<std::string>() : "not declared",
        as_text(member(member(checkpoint, "session_label"), "agent_id")),
        as_text(member(&progress, "boundary")));
  } else {
    out += "  Latest checkpoint: none in this work/branch scope\n";
  }
  // Only a JSON true counts; a missing flag or one of another type reads as not shortened. Nothing
  // is cut in this function, it just passes on what the report says.
  auto truncated = [](const Json* action) {
    const Json* flag = member(action, "truncated");
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
  };
  // One note, whichever action was shortened.
  if ((!replacement && truncated(source)) || (has_checkpoint && truncated(checkpoint))) {
    out +=
        "    Text shortened to 240 characters; use work show KEY for the full source action or session show "
        "SESSION for the checkpoint.\n";
  }
  return out;
}

std::string render_action_text(std::string_view project_name, const Json& report) {
  const Json* progress = member(&report, "progress");
  // A progress on the report itself takes the place of the ones on the entries: it is printed once
  // at the end, and the entry loop skips theirs. Null counts as absent.
  const bool single_progress = progress != nullptr && !progress->is_null();
  std::string text = fmt::format(
      "Project: {} | {} selected\nContinue: {} | Claimable: {} | Waiting: {} | Blocked: {}\nNext: {}\n",
      project_name, as_json(member(&report, "total")), as_json(member(&report, "current_total")),
      as_json(member(&report, "ready_count")), as_json(member(&report, "waiting_count")),
      as_json(member(&report, "blocked_count")), as_text(member(member(&report, "guidance"), "next_action")));
  // Fixes the order of the queues in the text. A queue that is missing or not an array is skipped,
  // so a report holding just one queue still renders.
  for (const char* queue : {"current", "ready", "waiting", "blocked"}) {
    const Json* entries = member(&report, queue);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      const Json* next = member(&entry, "next_action");
      text +=
          fmt::format("  {}: {} — {}\n", queue, as_text(member(&entry, "key")),
                      next != nullptr && next->is_string() ? next->get<std::string>() : "Inspect work show");
      if (!single_progress) {
        const Json* entry_progress = member(&entry, "progress");
        if (entry_progress != nullptr) text += render_work_text(*entry_progress);
      }
    }
  }
  const Json* gaps = member(member(&report, "organization"), "gaps");
  if (gaps != nullptr && gaps->is_array()) {
    for (const Json& gap : *gaps) {
      text += fmt::format("  {} [{}]: {}\n", as_text(member(&gap, "code")), as_text(member(&gap, "target")),
                          as_text(member(&gap, "detail")));
    }
  }
  // If history is missing, the nested lookups yield null and the four counts print as "null".
  const Json* history = member(&report, "history");
  text += fmt::format(
      "History: {} source-completed; {} not checked in this query; {} failed verification; {} checks "
      "blocked.\nDetails: kiv work show KEY; kiv status --view full; kiv intake inspect --source-sha SHA\n",
      as_json(member(history, "source_completed")), as_json(member(history, "not_checked")),
      as_json(member(history, "verification_failed")), as_json(member(history, "check_blocked")));
  if (single_progress) text += render_work_text(*progress);
  return text;
}

std::string render_summary_text(std::string_view project_name, const Json& report) {
  std::string text = fmt::format(
      "Project: {} | {} selected | {} active | {} ready | {} not selectable\nNext: {}\nDetails: kiv status "
      "--view full; kiv work show KEY\n",
      project_name, as_json(member(&report, "total")), as_json(member(&report, "current_total")),
      as_json(member(&report, "ready_count")), as_json(member(&report, "blocked_count")),
      as_json(member(&report, "next_action")));
  auto progress_of = [](const Json* entry) {
    const Json* progress = member(entry, "progress");
    return progress != nullptr ? render_work_text(*progress) : std::string();
  };
  const Json* progress = member(&report, "progress");
  // With a progress on the report itself, the text ends here, and neither the list of current work
  // nor the suggestion is printed.
  if (progress != nullptr && !progress->is_null()) return text + render_work_text(*progress);
  const Json* current = member(&report, "current");
  if (current != nullptr && current->is_array()) {
    for (const Json& entry : *current) {
      text += fmt::format("  Work: {}\n", as_text(member(&entry, "key"))) + progress_of(&entry);
    }
  }
  const Json* current_total = member(&report, "current_total");
  const Json* suggested = member(&report, "suggested_work");
  // The suggestion shows only when nothing is current. With current_total 2 it stays out of the
  // text even though the JSON carries it; a missing or non-numeric total also leaves it out.
  if (current_total != nullptr && current_total->is_number() && *current_total == 0 && suggested != nullptr &&
      !suggested->is_null()) {
    text += fmt::format("  Suggested work: {}\n", as_text(member(suggested, "key"))) + progress_of(suggested);
  }
  return text;
}

core::Status run_status(Frame& frame, const runtime::status::StatusInput& input) {
  KIV_TRY_ASSIGN(StatusRequest request, status_request(input));
  KIV_TRY(check_source_sha(request.source_sha));
  // Resolved before opening, because report_unopenable needs the root to look for traces when the
  // open fails.
  KIV_TRY_ASSIGN(fs::path root, canonical_project_root(frame.globals.project));
  // Kept as a result instead of returning at once, so that a failure can still print a report.
  // read below refers into it, so it must live until the end.
  auto opened = open_snapshot_read(frame.globals.project, request.cached);
  if (!opened) return report_unopenable(frame, root, std::move(opened).error());
  ProjectRead& read = *opened;
  KIV_TRY_ASSIGN(const StatusReads reads, read_status(read, request));
  View view;
  if (request.scope) {
    KIV_TRY_ASSIGN(view, scoped_view(read, request, reads));
  } else {
    view = full_view(read, reads);
  }
  // Reads the snapshot itself: the view stays the coherent state of one
  // revision even when other processes write meanwhile.
  KIV_TRY(verify_snapshot_revision(read));
  // Comes after the revision check, so a failed check prints no view.
  KIV_TRY(emit_output(frame.out, view.value, without_final_newline(view.text), frame.globals.json));
  // Left for last so that the user gets the view even when this returns an error.
  return require_source_refresh(read);
}

// A claim without an expiry gets expires_at null, and no claims give an empty array.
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

// Used for ready entries and for the blocked sample alike; the ready member tells them apart, and
// diagnostics lists the entry's blockers.
Json ready_json(const store::work::WorkReadiness& entry) {
  Json view = work_item_view_json(entry.item);
  Json diagnostics = Json::array();
  for (const store::work::WorkBlocker& blocker : entry.blockers)
    diagnostics.push_back(core::codec::to_json(blocker));
  view["ready"] = entry.ready;
  view["diagnostics"] = std::move(diagnostics);
  view["active_claims"] = active_claims_json(entry.active_claims);
  return view;
}

core::Status run_ready(Frame& frame, const runtime::status::ReadyInput& input) {
  // Checked before the project is opened. The message spells out the range as text, so it must be
  // changed together with kMaxReadyLimit.
  if (input.limit < 1 || input.limit > runtime::status::kMaxReadyLimit) {
    return core::fail(core::Error::invalid_input("ready limit must be 1..100"));
  }
  // Unlike in run_status, a failed open returns its error directly and prints no organization
  // report.
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, input.cached));
  // scope stays unset, and read_status looks at nothing but the branch and source_sha, the latter
  // left at its default.
  const StatusRequest request{.branch = input.branch, .cached = input.cached};
  KIV_TRY_ASSIGN(const StatusReads reads, read_status(read, request));
  const std::vector<store::work::WorkReadiness>& ready = reads.readiness.ready;
  const std::vector<store::work::WorkReadiness>& blocked = reads.readiness.blocked;
  const OrganizationReport& organization = reads.organization.report;

  // An entry counts once for each distinct code it carries.
  Json diagnostic_counts = Json::object();
  for (const store::work::WorkReadiness& entry : blocked) {
    // The set drops repeats: an entry with codes A, A, B adds 1 to A and 1 to B. The counts can
    // therefore add up to more than blocked_total. The views point into the blockers, which
    // outlive the set.
    std::set<std::string_view> codes;
    for (const store::work::WorkBlocker& blocker : entry.blockers) codes.insert(blocker.code);
    for (std::string_view code : codes) {
      Json& count = diagnostic_counts[std::string(code)];
      count = count.is_null() ? uint64_t{1} : count.get<uint64_t>() + 1;
    }
  }
  // Bounds both the JSON list and the text loop below, so they show the same items. With 7 ready,
  // limit 20 shows 7 and limit 5 shows 5.
  const size_t shown = std::min<size_t>(input.limit, ready.size());
  Json ready_views = Json::array();
  for (size_t i = 0; i < shown; ++i) ready_views.push_back(ready_json(ready[i]));
  Json blocked_sample = Json::array();
  for (size_t i = 0; i < blocked.size() && i < kBlockedSampleCap; ++i) {
    blocked_sample.push_back(ready_json(blocked[i]));
  }
  // A limit equal to the number ready is not a truncation.
  const bool truncated = input.limit < ready.size();

  Json view = read_metadata_json(read);
  view["blocked_sample"] = std::move(blocked_sample);
  view["blocked_total"] = blocked.size();
  view["branch_id"] = reads.branch_id ? Json(*reads.branch_id) : Json(nullptr);
  // Copied, because the text prints the same counts further down.
  view["diagnostic_counts"] = diagnostic_counts;
  view["organization"] = runtime::organization::serialize_organization_report(organization);
  view["queue_basis"] = kQueueBasis;
  view["ready"] = std::move(ready_views);
  view["ready_total"] = ready.size();
  view["truncated"] = truncated;

  std::string text = fmt::format(
      "Claim queue only. Use kiv status for current continuation and waits.\n"
      "Ready: {}; not selectable: {}; revision: {}\n",
      ready.size(), blocked.size(), reads.readiness.project_revision);
  for (size_t i = 0; i < shown; ++i) {
    const core::WorkItem& work = ready[i].item.record;
    text += fmt::format("{} {}\n  Next: {}\n", work.meta.external_key, work.title, work.next_action);
  }
  // With nothing to claim, or while the organization is not ready for business execution, the
  // organization's next action is added after any item lines.
  if (ready.empty() || !organization.business_execution_ready) {
    text += fmt::format("Next: {}\n", organization.next_action);
  }
  text += fmt::format("Blocking reasons: {}\n", core::json::compact(diagnostic_counts));
  // When truncated is true the limit is below the number ready, so it equals the number of items
  // shown.
  if (truncated)
    text += fmt::format("Showing {} of {}; increase --limit for more.\n", input.limit, ready.size());

  // As in run_status, the revision is checked before printing and the source refresh after it.
  KIV_TRY(verify_snapshot_revision(read));
  KIV_TRY(emit_output(frame.out, view, without_final_newline(text), frame.globals.json));
  return require_source_refresh(read);
}

}  // namespace kiv::cli

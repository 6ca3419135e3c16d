/*
 * Produces the status and ready reports and the two intake commands. Input is first checked and
 * turned into a request, then the project is opened as a snapshot, the handler computes the
 * result, and a view is built that holds the same state as JSON and as text. The snapshot's
 * revision is verified before anything of that view is printed, and the need for a source refresh
 * is reported last, after the output. The renderers read their values through small helpers that
 * accept missing members, so an incomplete report still gives readable text.
 */
#include "kiv/status/status_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error_report.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/onboarding/intake_command.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/organization/intake_guidance.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_operations.hpp"
#include "runtime/status/status_summary.hpp"
#include "runtime/status/status_texts.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::cli::inline status {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::operations::Operation;
using runtime::organization::OrganizationDiagnosis;
using runtime::organization::OrganizationReport;
using store::projection::ProjectedWorkItem;

// ---- reading the members a text line shows ----------------------------------

const Json* member(const Json* object, std::string_view key) {
  // Takes null as well as an object, so lookups can be nested: member(member(checkpoint, "actor"),
  // "agent_id") is null when either step is missing. The result points into the object and is
  // valid only while that object lives and is not changed.
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// A member shown as JSON: compact, null when missing.
std::string as_json(const Json* value) {
  // A missing member and a JSON null both print as null, so a count that is absent is never shown
  // as 0.
  return value == nullptr ? "null" : core::json::compact(*value);
}

// A member shown as text: the text itself, empty when missing or not a text.
std::string as_text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The note on work that is ready by its dependencies but held back by the
// organization diagnosis, followed by a line feed; nothing when there is none.
std::string held_ready_line(const Json* count) {
  // Only an unsigned number above 0 gives a line. A count stored as a signed number, a text or
  // null prints nothing, and the type check must come before get.
  if (count == nullptr || !count->is_number_unsigned() || count->get<uint64_t>() == 0) return {};
  return fmt::format(runtime::status::texts::kHeldReadyNote, count->get<uint64_t>()) + "\n";
}

// One line per gap, "  {code} [{target}]: {detail}", then how many more there are and where they are shown.
std::string gap_lines(const Json* gaps, const Json* omitted, std::string_view where) {
  // Without a gap array nothing is printed, not even the omitted count. With an empty array and 3
  // omitted, the only line is "  and 3 more; " followed by `where`.
  std::string text;
  if (gaps == nullptr || !gaps->is_array()) return text;
  for (const Json& gap : *gaps)
    text += fmt::format("  {} [{}]: {}\n", as_text(member(&gap, "code")), as_text(member(&gap, "target")),
                        as_text(member(&gap, "detail")));
  if (omitted != nullptr && omitted->is_number_integer() && omitted->get<int64_t>() > 0)
    text += fmt::format("  and {} more; {}\n", omitted->get<int64_t>(), where);
  return text;
}

constexpr std::string_view kFullViewLists = "kiv --json status --view full lists every one";
constexpr std::string_view kGapsBesideReadiness =
    " (business execution readiness does not count them; each leaves the contexts it concerns incomplete "
    "until it is repaired)";

// ---- the project that cannot be opened --------------------------------------

core::Status report_unopenable(Frame& frame, const fs::path& root, core::Error error) {
  // The status is built from the error before the error is moved into the result. The user gets a
  // printed report, yet the command still fails with the reason the project could not be opened.
  // Only a failure to print replaces that reason.
  const runtime::status::UnopenableStatus status = runtime::status::unopenable_status(root, error);
  KIV_TRY(emit_output(frame.out, status.value,
                      without_final_newline(runtime::organization::render_organization_text(status.report)),
                      frame.globals.json));
  return core::fail(std::move(error));
}

// ---- the full view ----------------------------------------------------------

using runtime::status::StatusReads;

// The two forms of one report; the output options decide which of them is printed.
struct View {
  Json value;
  std::string text;
};

// The read's metadata goes in first and the report is merged over it, so on a shared key the
// report wins. scoped_view merges the other way round.
View full_view(const ProjectRead& read, const runtime::status::StatusResult& result) {
  const StatusReads& reads = result.reads;
  const OrganizationReport& report = reads.organization.report;
  const ProjectedWorkItem* suggested = result.suggested;
  Json view = read_metadata_json(read);
  view.update(result.report);

  // These counts come from the handler's reads and not from the JSON, so they do not depend on
  // which keys the report holds.
  std::string text = fmt::format("Project: {}\nRevision: {}\nWork: {} total; {} ready; {} not selectable\n",
                                 read.project.name, read.project.project_revision, reads.items().size(),
                                 reads.readiness.ready.size(), reads.readiness.blocked.size());
  // Indexing adds a null member when the report has none, and held_ready_line prints nothing for
  // null.
  text += held_ready_line(&view["held_ready_count"]);
  if (suggested != nullptr) {
    const core::WorkItem& work = suggested->record;
    text += fmt::format("Current: {} — {}\nStatus: {}\nBlocker: {}\n", work.meta.external_key, work.title,
                        work.raw_status, work.blocker.value_or("none"));
  }
  text += fmt::format("Next: {}\nSource warnings: {}; issues: {}\n", result.next_action,
                      core::json::compact(view["source_warnings"]), view["source_issues"].size());
  text += runtime::organization::render_organization_text(report);
  // After the organization's text, the gaps that leave a context of the open work incomplete.
  const Json* gaps = member(&view, "context_gaps");
  // `gaps` and `total` point into `view`. They are looked up after the last indexing above, which
  // may add a member, and must not be used once `view` is moved into the result.
  const Json* total = member(&view, "context_gap_total");
  if (gaps != nullptr && gaps->is_array() && total != nullptr && total->is_number_unsigned()) {
    // The subtraction is capped because the numbers are unsigned: a total of 12 with 10 listed
    // leaves 2, while a total of 8 with 10 listed gives 0 instead of wrapping round to a huge
    // number.
    const Json more = total->get<uint64_t>() - std::min<uint64_t>(total->get<uint64_t>(), gaps->size());
    // The readiness printed above counts executable work and readable sources, not these gaps.
    if (!gaps->empty())
      text += fmt::format("Context gaps: {}{}\n", total->get<uint64_t>(),
                          report.business_execution_ready ? kGapsBesideReadiness : std::string_view());
    text += gap_lines(gaps, &more, "each shows here once those above are repaired");
  }
  return {std::move(view), std::move(text)};
}

// The action or summary report, with the read's metadata merged over it.
View scoped_view(const ProjectRead& read, const StatusRequest& request,
                 runtime::status::StatusResult& result) {
  // The report is moved out, which is why `result` is not const; afterwards result.report must not
  // be read.
  Json report = std::move(result.report);
  report.update(read_metadata_json(read));  // the read's keys replace the builder's
  // Rendering comes after the merge, so the text is built from the same members as the JSON.
  std::string text = request.action ? render_action_text(read.project.name, report)
                                    : render_summary_text(read.project.name, report);
  return View{std::move(report), std::move(text)};
}

}  // namespace

// Rejects combinations that cannot be answered before a project is opened. A queue page needs the
// action view, and the full view accepts no work, goal or milestone. What is neither "full" nor
// "action" is handled as the summary.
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
  // The scope is set even when no selector was given. Its presence, not its content, makes
  // run_status build the scoped view, so an action or summary request without selectors still
  // carries an empty scope.
  if (args.view != "full") request.scope = StatusScope{args.work, args.goal, args.milestone};
  request.action = args.view == "action";
  // Offset and page size are taken over only together with a queue; without one they have no
  // effect.
  if (args.queue) request.queue = QueueRequest{*args.queue, args.offset, args.page_size};
  return request;
}

// Renders the progress of one work item: the next action from its source, then the one from its
// latest checkpoint, then at most one note on shortened text. Null progress gives an empty text,
// so callers can append the result without a check. A given replacement is shown in place of the
// source's own action text, while the locator, revision and time still come from the source.
std::string render_work_text(const Json& progress, std::optional<std::string_view> replacement) {
  if (progress.is_null()) return {};
  std::string out;
  const Json* source = member(&progress, "source_next_action");
  const Json* locator = member(source, "locator");
  // A missing locator reads "unknown", while a missing revision or time reads null. The line keeps
  // its shape even when the source part is absent as a whole.
  out += fmt::format("  Source next: {}\n    Source: {} r{}; projected_at (Unix ms): {}\n",
                     replacement ? std::string(*replacement) : as_text(member(source, "text")),
                     locator != nullptr && locator->is_string() ? locator->get<std::string>() : "unknown",
                     as_json(member(source, "source_revision")), as_json(member(source, "projected_at")));
  const Json* checkpoint = member(&progress, "latest_checkpoint_next_action");
  const bool has_checkpoint = checkpoint != nullptr && !checkpoint->is_null();
  if (has_checkpoint) {
    // The caller is what the checkpoint states about itself, so the line marks it as unverified,
    // and a missing name reads "not declared".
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
  // Only a boolean true counts as shortened; a missing flag or another type does not. With a
  // replacement the source's flag is ignored below, since the source's text is not shown.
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

namespace {

// What an action-view line shows after the dash: the entry's next action; its
// title when the source gives it none, so the line still says which work it is.
std::string entry_next_action(const Json& entry) {
  const Json* next = member(&entry, "next_action");
  // A missing action or one that is not a text gives the general hint. A blank one falls back to
  // the title: an entry titled "One" reads "One (no next action in the source)". The hint returns
  // when the title is blank too.
  if (next == nullptr || !next->is_string()) return "Inspect work show";
  const std::string text = next->get<std::string>();
  if (!core::text::is_blank(text)) return text;
  const std::string title = as_text(member(&entry, "title"));
  return core::text::is_blank(title) ? "Inspect work show" : title + " (no next action in the source)";
}

}  // namespace

// Prints the totals, the next step, the entries of four queues, the gaps and the history counts,
// in that order. The totals come from the report and not from the entries listed, which can be
// fewer.
std::string render_action_text(std::string_view project_name, const Json& report) {
  const Json* progress = member(&report, "progress");
  // Progress at the top of the report is printed once, at the very end. The entries then leave out
  // their own, or the same work could appear twice.
  const bool single_progress = progress != nullptr && !progress->is_null();
  std::string text =
      fmt::format("Project: {} | {} selected\nContinue: {} | Claimable: {} | Waiting: {} | Blocked: {}\n",
                  project_name, as_json(member(&report, "total")), as_json(member(&report, "current_total")),
                  as_json(member(&report, "ready_count")), as_json(member(&report, "waiting_count")),
                  as_json(member(&report, "blocked_count")));
  text += held_ready_line(member(&report, "held_ready_count"));
  text += fmt::format("Next: {}\n", as_text(member(member(&report, "guidance"), "next_action")));
  // Each name is both the report's key and the label in front of the line, and the array fixes the
  // printing order. A queue that is missing or not an array is skipped.
  for (const char* queue : {"current", "ready", "waiting", "blocked"}) {
    const Json* entries = member(&report, queue);
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      text += fmt::format("  {}: {} — {}\n", queue, as_text(member(&entry, "key")), entry_next_action(entry));
      if (!single_progress) {
        const Json* entry_progress = member(&entry, "progress");
        if (entry_progress != nullptr) text += render_work_text(*entry_progress);
      }
    }
  }
  // Each list shows its first entries; what it left out is counted after them, with where it is shown.
  const Json* omissions = member(&report, "omissions");
  // Two separate lists, the organization's gaps and those of the contexts, each with its own
  // omitted count from `omissions`.
  text +=
      gap_lines(member(member(&report, "organization"), "gaps"), member(omissions, "gaps"), kFullViewLists);
  text += gap_lines(member(&report, "context_gaps"), member(omissions, "context_gaps"), kFullViewLists);
  const Json* history = member(&report, "history");
  text += fmt::format(
      "History: {} source-completed; {} not checked in this query; {} failed verification; {} checks "
      "blocked.\nDetails: kiv work show KEY; kiv status --view full; kiv intake inspect --source-sha SHA\n",
      as_json(member(history, "source_completed")), as_json(member(history, "not_checked")),
      as_json(member(history, "verification_failed")), as_json(member(history, "check_blocked")));
  if (single_progress) text += render_work_text(*progress);
  return text;
}

// A shorter text than the action view: totals, the next step, and then either the one selected
// progress, the current work, or a suggestion when nothing is current.
std::string render_summary_text(std::string_view project_name, const Json& report) {
  std::string text =
      fmt::format("Project: {} | {} selected | {} active | {} ready | {} not selectable\n", project_name,
                  as_json(member(&report, "total")), as_json(member(&report, "current_total")),
                  as_json(member(&report, "ready_count")), as_json(member(&report, "blocked_count")));
  text += held_ready_line(member(&report, "held_ready_count"));
  // Printed as JSON, so a text keeps its quotes and a missing action shows as null.
  text += fmt::format("Next: {}\nDetails: kiv status --view full; kiv work show KEY\n",
                      as_json(member(&report, "next_action")));
  auto progress_of = [](const Json* entry) {
    const Json* progress = member(entry, "progress");
    return progress != nullptr ? render_work_text(*progress) : std::string();
  };
  const Json* progress = member(&report, "progress");
  // With progress at the top of the report the text ends here, without lines for current or
  // suggested work.
  if (progress != nullptr && !progress->is_null()) return text + render_work_text(*progress);
  const Json* current = member(&report, "current");
  if (current != nullptr && current->is_array()) {
    for (const Json& entry : *current) {
      text += fmt::format("  Work: {}\n", as_text(member(&entry, "key"))) + progress_of(&entry);
    }
  }
  const Json* current_total = member(&report, "current_total");
  const Json* suggested = member(&report, "suggested_work");
  // The total must be a number equal to 0. A missing total does not count as no current work, so
  // no suggestion is printed for it.
  if (current_total != nullptr && current_total->is_number() && *current_total == 0 && suggested != nullptr &&
      !suggested->is_null()) {
    text += fmt::format("  Suggested work: {}\n", as_text(member(suggested, "key"))) + progress_of(suggested);
  }
  return text;
}

// Options and the source SHA are checked before the project is touched, so a wrong call fails
// without a report. Once the snapshot is open, an error from the handler or the revision check is
// returned as it is.
core::Status run_status(Frame& frame, const runtime::status::StatusInput& input,
                        runtime::operations::HandlerOf<Operation::Status> handler) {
  KIV_TRY_ASSIGN(StatusRequest request, status_request(input));
  KIV_TRY(check_source_sha(request.source_sha));
  KIV_TRY_ASSIGN(fs::path root, canonical_project_root(frame.globals.project));
  auto opened = open_snapshot_read(frame.globals.project, request.cached);
  // Only a failure to open is turned into a printed status. The root is resolved before the
  // opening because this report needs it.
  if (!opened) return report_unopenable(frame, root, std::move(opened).error());
  ProjectRead& read = *opened;
  KIV_TRY_ASSIGN(runtime::status::StatusResult result, handler(opened_read(read), input));
  // scoped_view empties the report in `result`, so nothing after this line may rely on it.
  View view = request.scope ? scoped_view(read, request, result) : full_view(read, result);
  // Reads the snapshot itself: the view stays the coherent state of one
  // revision even when other processes write meanwhile.
  KIV_TRY(verify_snapshot_revision(read));
  KIV_TRY(emit_output(frame.out, view.value, without_final_newline(view.text), frame.globals.json));
  // Both are moved away here, so this must stay behind the output, which still reads `view`.
  done_with(frame.out, std::pair(std::move(result), std::move(view)));
  // Comes last on purpose: the view is already printed when this decides the command's result, so
  // a run can show its output and still return an error.
  return require_source_refresh(read);
}

// Lists the work that can be claimed, up to the limit, in the order the handler gave. The limit is
// checked before the project is opened. The limit applied here shortens the text; the JSON takes
// its entries from the handler's queue.
core::Status run_ready(Frame& frame, const runtime::status::ReadyInput& input,
                       runtime::operations::HandlerOf<Operation::Ready> handler) {
  KIV_TRY(runtime::status::check_ready_limit(input));
  KIV_TRY_ASSIGN(ProjectRead read, open_snapshot_read(frame.globals.project, input.cached));
  KIV_TRY_ASSIGN(runtime::status::ReadyResult result, handler(opened_read(read), input));
  const StatusReads& reads = result.reads;
  const std::vector<store::work::ListedReadiness>& ready = reads.readiness.ready;
  const std::vector<store::work::ListedReadiness>& blocked = reads.readiness.blocked;
  const OrganizationReport& organization = reads.organization.report;
  Json view = read_metadata_json(read);
  // Merged over the metadata, so the queue's value wins on a shared key.
  view.update(result.queue);
  const Json& diagnostic_counts = view["diagnostic_counts"];
  // With a limit of 10 and 25 ready items, 10 are printed and the text ends with "Showing 10 of
  // 25". With 25 and 25 all are printed and that line is left out.
  const size_t shown = std::min<size_t>(input.limit, ready.size());
  const bool truncated = input.limit < ready.size();

  std::string text = fmt::format(
      "Claim queue only. Use kiv status for current continuation and waits.\n"
      "Ready: {}; not selectable: {}; revision: {}\n",
      ready.size(), blocked.size(), reads.readiness.project_revision);
  text += held_ready_line(&view["held_ready_count"]);
  for (size_t i = 0; i < shown; ++i) {
    const core::WorkItem& work = ready[i].item().record;
    text += fmt::format("{} {}\n  Next: {}\n", work.meta.external_key, work.title, work.next_action);
  }
  // The organization's next step is added when there is nothing to claim, and also when work is
  // ready but the organization is not ready for execution.
  if (ready.empty() || !organization.business_execution_ready) {
    text += fmt::format("Next: {}\n", organization.next_action);
  }
  text += fmt::format("Blocking reasons: {}\n", core::json::compact(diagnostic_counts));
  if (truncated)
    text += fmt::format("Showing {} of {}; increase --limit for more.\n", input.limit, ready.size());

  // Must precede the output: if the project moved during the read, the command fails and prints no
  // list.
  KIV_TRY(verify_snapshot_revision(read));
  KIV_TRY(emit_output(frame.out, view, without_final_newline(text), frame.globals.json));
  done_with(frame.out, std::pair(std::move(result), std::move(view)));
  return require_source_refresh(read);
}

// Is the full status view for a given branch and source SHA. No selector is set, which
// status_request would refuse for the full view, and the other inputs keep their defaults. It
// fetches the Status handler itself, because its own operation hands it none.
core::Status run_intake_inspect(Frame& frame, const onboarding::IntakeInspectArgs& args) {
  runtime::status::StatusInput status;
  status.view = "full";
  status.branch = args.branch;
  status.source_sha = args.source_sha;
  return run_status(frame, status, runtime::operations::handler_of<Operation::Status>);
}

namespace {

using runtime::operations::Operation;

// Ties each intake operation to its argument record and the function that runs it.
constexpr OperationRunner kIntakeRunners[] = {
    runs_shared<Operation::IntakeReview, onboarding::IntakeReviewArgs, onboarding::run_intake_review>(),
    runs<Operation::IntakeInspect, onboarding::IntakeInspectArgs, run_intake_inspect>(),
};
// Checked while compiling, so a row that does not fit the "intake" tree stops the build instead of
// failing at run time.
static_assert(rows_of_tree(kIntakeRunners, "intake"));

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const OperationRunner> intake_runners() {
  return kIntakeRunners;
}

// clang-format off
}  // namespace kiv::cli::status
// clang-format on

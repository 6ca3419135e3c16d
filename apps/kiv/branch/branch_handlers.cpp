// Store calls of the command line alone: the branch commands and their receipts, which no tool offers.
#include "kiv/branch/branch_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>

#include "context/compile/compiled_context.hpp"
#include "context/delta/work_delta.hpp"
#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/input_document.hpp"
#include "kiv/contexts/context_handlers.hpp"
#include "kiv/frame/project_root.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/branch/branch_operations.hpp"
#include "runtime/branch/branch_reads.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch/branches.hpp"
#include "store/branch_close/branch_closing.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::inline branch {
namespace {

using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;

// Gives the fallback text when the value is absent. An empty but present string is returned as it
// is, not replaced.
std::string or_text(const std::optional<std::string>& value, std::string_view otherwise) {
  return value ? *value : std::string(otherwise);
}

}  // namespace

// Runs in stages that each return on the first failure: bounded read, JSON parse, secret screen,
// then the typed read into the record. The order decides which error a file with several faults
// gets.
core::Result<core::branch::CloseBranchInput> read_close_input(const std::filesystem::path& file,
                                                              const std::filesystem::path& database) {
  // The limit is inclusive: a file of 1048576 bytes is read and one of 1048577 is refused. The
  // size passed to the error callback is ignored, because the message is fixed.
  const InputDocumentRules rules{
      .limit = kMaxCloseInputBytes,
      .not_regular = "branch close input must be a JSON file",
      .too_large = [](uint64_t) { return core::Error::invalid_input("branch close input exceeds 1 MiB"); }};
  KIV_TRY_ASSIGN(const std::string bytes, read_input_document(file, database, rules));
  auto value = core::json::parse(bytes);
  // The parser's own error is replaced by one fixed message, which is the text the tests compare.
  if (!value) return core::fail(core::Error::invalid_input("invalid branch close input JSON"));
  // Screens the whole parsed value before the typed read, so members the record does not know are
  // covered too. A document that both holds a secret and breaks the schema is reported for the
  // secret.
  KIV_TRY(core::secrets::reject_secret_value(*value));
  // The read is strict: an unknown member, at the top or nested, is a mismatch rather than
  // something to skip. This catches a misspelled key that would otherwise be lost.
  auto input = core::codec::read<core::branch::CloseBranchInput>(*value);
  if (!input)
    return core::fail(
        core::codec::mismatch_error("branch close input does not match its schema", input.error()));
  return std::move(*input);
}

// Opens the project for writing, lets the handler create the branch and its event, then renders
// what came back as JSON or text. The selection is not changed, so a switch is needed before later
// operations default to the new branch.
core::Status run_branch_create(Frame& frame, const runtime::branch::BranchCreateArgs& args,
                               HandlerOf<Operation::BranchCreate> handler) {
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::branch::CreatedBranch created, handler(opened.store, opened.root, args));
  const store::branch::VerifiedBranch& verified = created.verified;
  const store::branch::BranchRecord& branch = verified.branch;
  // Stays null when the branch was created without a Git ref, so the key is present in the JSON
  // either way.
  Json binding = nullptr;
  if (verified.git_binding) {
    KIV_TRY_ASSIGN(binding, store::branch::git_ref_binding_to_value(*verified.git_binding));
  }
  // This is the revision the creation event produced, one above the fork. A branch created at
  // revision 7 reports fork revision 7 and revision 8.
  const uint64_t revision = created.event.project_revision;
  // The two write flags at the end are constants, not results from the handler. If create ever
  // wrote to Git or to a source, they would have to change with it. The current branch is the
  // project's selection, not the new branch, and is null while main is selected.
  const Json out{{"project_id", branch.project_id},
                 {"project_revision", revision},
                 {"current_branch_id", store::branch::optional_text_value(created.current_branch_id)},
                 {"branch", core::codec::to_json(verified.branch)},
                 {"git_binding", std::move(binding)},
                 {"event", event_view_json(created.event)},
                 {"git_write_performed", false},
                 {"source_write_performed", false}};
  // A missing parent is printed as main, because the baseline has no branch ID that could be
  // stored.
  const std::string text = fmt::format(
      "Created work branch: {} ({})\nParent: {}\nFork revision: {}\nGit ref: {}\nRevision: {}\n"
      "Creation leaves the current work branch selected.",
      branch.name, branch.id, or_text(branch.parent_branch_id, "main"), branch.fork_project_revision,
      or_text(branch.git_ref, "unbound"), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// Reads one page from the handler and renders it with main added in front. The handler checks
// status, offset and limit, so a bad page fails before anything is printed.
core::Status run_branch_list(Frame& frame, const runtime::branch::BranchListArgs& args,
                             HandlerOf<Operation::BranchList> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(store::branch::BranchListPage page, handler(opened_read(read), args));
  // Compares optionals, so an empty ID matches an empty selection. That is how main gets the star
  // when no work branch is selected, with no special case for it.
  const auto marker = [&](const std::optional<std::string>& id) {
    return id == page.current_branch_id ? '*' : ' ';
  };
  // The page holds work branches only and main is not a stored row, so it is added under its own
  // key. It does not count towards the total: a new project lists main and reports 0 of 0.
  Json out = core::codec::to_json(page);
  out["main"] = Json{{"name", "main"}, {"branch_id", nullptr}, {"selected", !page.current_branch_id}};
  std::string text =
      fmt::format("{} main (baseline)\nRevision: {}\n", marker(std::nullopt), page.project_revision);
  for (const store::branch::BranchRecord& branch : page.branches) {
    text += fmt::format("{} {} ({}) [{}] fork={} git={}\n", marker(branch.id), branch.name, branch.id,
                        branch.status, branch.fork_project_revision, or_text(branch.git_ref, "unbound"));
  }
  // The first number is the size of this page and the second the total the handler reported, so
  // the two can differ when the list is paged.
  text += fmt::format("Work branches: {} of {} (offset {}, more: {})", page.branches.size(), page.total,
                      page.offset, page.has_more);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// Changes which branch later operations default to and reports what stays behind on the previous
// one. Sessions and claims are counted, not moved.
core::Status run_branch_switch(Frame& frame, const runtime::branch::BranchSwitchArgs& args,
                               HandlerOf<Operation::BranchSwitch> handler) {
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  // This handler takes the record's fields one by one, with the expected revision before actor and
  // reason. Actor and reason are both text, so swapping them would still compile.
  KIV_TRY_ASSIGN(auto switched, handler(opened.store, opened.root, args.reference, args.expected_revision,
                                        args.actor, args.reason));
  // A reference into the handler's result, which must stay alive until the output is built.
  const store::branch::BranchSwitch& selection = switched.value;
  const uint64_t revision = switched.event.project_revision;
  const Json out{{"project_id", switched.event.project_id},
                 {"project_revision", revision},
                 {"selection", core::codec::to_json(selection)},
                 {"event", event_view_json(switched.event)},
                 {"git_write_performed", false},
                 {"source_write_performed", false}};
  // Prints the reference as the user typed it, so a switch by ID shows the ID and not the name.
  // The JSON carries the selection record instead.
  const std::string text = fmt::format(
      "Selected work branch: {}\nRevision: {}\nRetained on previous branch: {} active sessions, {} live "
      "claims.\nExisting records retain their branch; Git checkout and sources are unchanged.",
      args.reference, revision, selection.retained_active_sessions, selection.retained_active_claims);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// Reads the request file, opens the store, lets the handler settle the loops and close the branch,
// then prints the receipt. A bad input file is reported even when the project itself could not be
// opened.
core::Status run_branch_close(Frame& frame, const runtime::branch::BranchCloseArgs& args,
                              HandlerOf<Operation::BranchClose> handler) {
  // The request is read and screened before the store is opened.
  KIV_TRY_ASSIGN(
      core::branch::CloseBranchInput input,
      read_close_input(args.input, std::filesystem::path(frame.globals.project) / ".kiv" / "state.db"));
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  // The input is moved into the request, so it must not be used below this line.
  const runtime::branch::CloseBranchRequest request{.input = std::move(input),
                                                    .reference = args.reference,
                                                    .into = args.into,
                                                    .actor = args.actor,
                                                    .reason = args.reason,
                                                    .expected_revision = args.expected_revision};
  KIV_TRY_ASSIGN(store::branch_close::ClosedBranch closed,
                 handler(opened.store, opened.root, request, runtime::branch::GitRunner{}));
  // The conversion can fail, so it is done before the output is put together; an error here leaves
  // nothing printed.
  KIV_TRY_ASSIGN(Json receipt, store::branch::branch_close_receipt_to_value(closed.receipt));
  const uint64_t revision = closed.event.project_revision;
  // The refresh and write flags are constants that describe how a close works. They are not
  // measured, so they must be kept in step with the handler.
  const Json out{{"ok", true},
                 {"project_revision", revision},
                 {"branch", core::codec::to_json(closed.branch)},
                 {"receipt", std::move(receipt)},
                 {"event", event_view_json(closed.event)},
                 {"source_refresh_performed", true},
                 {"source_write_performed", false},
                 {"git_write_performed", false}};
  // Two events are named: the summary event recorded in the receipt, and the closure event, whose
  // revision is the one shown.
  const std::string text = fmt::format(
      "Closed work branch {} ({})\nRevision: {}\nSummary event: {}\nClosure event: {}\n"
      "Open-loop dispositions: {}\nSessions and history retained; no source work item was completed by this "
      "command.",
      closed.branch.name, closed.branch.id, revision, closed.receipt.summary_event_id, closed.event.id,
      closed.receipt.open_loops.size());
  return emit_output(frame.out, out, text, frame.globals.json);
}

namespace {

// The baseline in its three lines, or a work branch with its receipts.
std::string branch_show_text(const std::optional<store::branch::VerifiedBranch>& shown, uint64_t revision) {
  // An empty value stands for main, which has no row and no receipts, so only the revision varies
  // in its text.
  if (!shown) {
    return fmt::format(
        "Work branch: main (existing baseline, null branch ID)\n"
        "Historical sessions, events, claims and evidence remain unchanged.\nRevision: {}",
        revision);
  }
  const store::branch::BranchRecord& branch = shown->branch;
  // Each optional part has its own fallback, independent of the others: a branch can show a Git
  // ref and still have its commit as not verified.
  return fmt::format(
      "Work branch: {} ({})\nStatus: {}\nParent: {}\nFork revision: {}\nGit ref: {}\n"
      "Recorded Git commit: {}\nCreation receipt: {}",
      branch.name, branch.id, branch.status, or_text(branch.parent_branch_id, "main"),
      branch.fork_project_revision, or_text(branch.git_ref, "unbound"),
      shown->git_binding ? shown->git_binding->commit_sha : "not verified",
      or_text(shown->creation_event_id, "legacy row without receipt"));
}

// Builds the record member of the show output. It returns a result because the Git binding and the
// close receipt can both fail to convert.
core::Result<Json> branch_detail_json(const store::branch::VerifiedBranch& verified) {
  Json binding = nullptr;
  if (verified.git_binding) {
    KIV_TRY_ASSIGN(binding, store::branch::git_ref_binding_to_value(*verified.git_binding));
  }
  Json detail{{"branch", core::codec::to_json(verified.branch)},
              {"git_binding", std::move(binding)},
              {"creation_event_id", store::branch::optional_text_value(verified.creation_event_id)}};
  // The closure key exists only for a closed branch, whereas the Git binding is present and null
  // when there is none. Readers of the JSON must test for the key here and for null there.
  if (verified.closure) {
    KIV_TRY_ASSIGN(Json receipt, store::branch::branch_close_receipt_to_value(verified.closure->receipt));
    detail["closure"] = Json{{"event_id", verified.closure->closed_event_id},
                             {"project_revision", verified.closure->closed_project_revision},
                             {"receipt", std::move(receipt)}};
  }
  return detail;
}

// Writes directly instead of through the shared output step, so that the JSON keeps the members in
// their declared order. Both forms must therefore add their own final line end.
core::Status print_close_plan(Frame& frame, const store::branch_close::BranchCloseInventory& plan) {
  if (frame.globals.json) return frame.out.write(core::codec::to_pretty_text(plan) + "\n");
  // Blockers are joined into one line: two of them, a and b, print as "a; b", and an empty list
  // prints as none.
  return frame.out.write(
      fmt::format("Close plan: {}\nRevision: {}\nBlockers: {}\nOpen loops needing disposition: {}\n"
                  "Use --json to inspect exact checkpoint/index/text references.\n",
                  plan.branch.name, plan.project_revision,
                  plan.blockers.empty() ? "none" : fmt::format("{}", fmt::join(plan.blockers, "; ")),
                  plan.open_loops.size()));
}

}  // namespace

// Prints either the close plan or the branch with its receipts. The handler decides which branch
// is meant, so an omitted reference is already resolved when it returns.
core::Status run_branch_show(Frame& frame, const BranchShowArgs& args,
                             HandlerOf<Operation::BranchShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::branch::ShownBranch found, handler(opened_read(read), args));
  // A plan carries its own branch and revision, so none of the project row used below is needed
  // and the function ends here.
  if (found.close_plan) return print_close_plan(frame, *found.close_plan);
  const std::optional<std::string>& branch_id = found.branch_id;
  const std::optional<store::branch::VerifiedBranch>& shown = found.branch;
  // The branch and the project row must come from one revision.
  KIV_TRY(verify_snapshot_revision(read));
  // This row was loaded when the project was opened, before the handler read the branch, which is
  // why the check above must pass before the two are printed together.
  const store::sources::ProjectRecord& project = read.project;
  // Remains null for main, which is how the JSON tells the baseline from a work branch besides its
  // null ID.
  Json record = nullptr;
  if (shown) {
    KIV_TRY_ASSIGN(record, branch_detail_json(*shown));
  }
  // Selected compares two optionals, so main counts as selected when both are empty. With a work
  // branch selected, showing main gives an empty ID against a set one, hence false.
  const Json out{{"project_id", project.id},
                 {"project_revision", project.project_revision},
                 {"current_branch_id", store::branch::optional_text_value(project.current_branch_id)},
                 {"selected", branch_id == project.current_branch_id},
                 {"name", shown ? shown->branch.name : "main"},
                 {"branch_id", store::branch::optional_text_value(branch_id)},
                 {"record", std::move(record)}};
  return emit_output(frame.out, out, branch_show_text(shown, project.project_revision), frame.globals.json);
}

// Hands the held read to the handler and leaves printing to the step shared with the work context,
// so both commands give the same form of output and the same failure after it.
core::Status run_branch_context(Frame& frame, const BranchContextCommandArgs& args,
                                HandlerOf<Operation::BranchContext> handler) {
  // One held read, as the work context's: a store that may only be read answers too.
  KIV_TRY_ASSIGN(ProjectRead read, open_context_read(frame.globals.project));
  KIV_TRY_ASSIGN(const context::compile::CompiledContext compiled, handler(read.store, read.root, args));
  // The returned status may be a failure although the context has been printed, so it has to be
  // passed on as it is.
  return emit_compiled_context(frame, compiled);
}

// Compiles the delta, checks that it can be printed, prints it, and only then reports stale
// sources. A caller can thus receive a complete document together with an error.
core::Status run_branch_delta(Frame& frame, const BranchDeltaArgs& args,
                              HandlerOf<Operation::BranchDelta> handler) {
  KIV_TRY_ASSIGN(ProjectRead opened, open_context_read(frame.globals.project));
  KIV_TRY_ASSIGN(const context::delta::BranchDelta delta, handler(opened.store, opened.root, args));
  // A repository root that is not UTF-8 cannot be printed; nothing is.
  KIV_TRY(context::branch::serialize_branch_context(delta.branch_context));
  // The JSON flag is not consulted, as there is no text form. A failed write returns here and
  // takes precedence over the stale error below.
  KIV_TRY(frame.out.write(core::codec::to_pretty_text(delta) + "\n"));
  if (!delta.source_refresh_ok)
    return core::fail(core::Error::source_stale("branch delta contains source refresh issues"));
  return {};
}

// clang-format off
}  // namespace kiv::cli::branch
// clang-format on

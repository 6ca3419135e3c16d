/*
 * Carries out the create, list, switch and close commands for work branches, turning parsed
 * arguments into store or runtime calls and their results into output. The handlers open the
 * project first, except close, which reads and checks its JSON file before that. A failing step
 * returns its error through KIV_TRY_ASSIGN, so nothing is emitted for a command that stopped
 * early. Each handler builds a JSON object and a text form of the same result and passes both to
 * emit_output with the global json flag.
 */
#include "kiv/branch_handlers.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "kiv/project_root.hpp"
#include "kiv/read_frame.hpp"
#include "kiv/session_handlers.hpp"
#include "runtime/branch/branch_operations.hpp"
#include "source/access/exact_read.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/branch/branch_records.hpp"
#include "store/branch/branches.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli {
namespace {

using core::Json;

// Only a missing value is replaced. A present but empty string is returned as it is.
std::string or_text(const std::optional<std::string>& value, std::string_view otherwise) {
  return value ? *value : std::string(otherwise);
}

// Puts the path label in front of the system message, so the user sees which file failed.
core::Error file_error(const std::filesystem::path& file, const std::error_code& error) {
  return core::Error::io(fmt::format("{}: {}", source::access::path_label(file), error.message()));
}

}  // namespace

// Narrows the file step by step: file type, size, bounded read, JSON syntax, secret screening,
// then schema. The cheap checks on metadata come first, so a directory or an oversized file is
// refused before its content is read.
core::Result<core::branch::CloseBranchInput> read_close_input(const std::filesystem::path& file) {
  std::error_code error;
  // symlink_status looks at the link itself instead of its target. A symbolic link therefore fails
  // the regular file check below, even when it points to a regular file.
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (error) {
    return core::fail(file_error(file, error));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return core::fail(core::Error::invalid_input("branch close input must be a JSON file"));
  }
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) {
    return core::fail(file_error(file, error));
  }
  // The comparison is strict, so a file of exactly kMaxCloseInputBytes passes and one byte more is
  // refused.
  if (size > kMaxCloseInputBytes) {
    return core::fail(core::Error::invalid_input("branch close input exceeds 1 MiB"));
  }
  // The read screens the text and holds to the cap even if the file grew meanwhile.
  KIV_TRY_ASSIGN(const std::string bytes, source::access::read_input_file(file, kMaxCloseInputBytes));
  // The parser's own error is dropped for a fixed message, and the schema failure below is handled
  // the same way.
  auto value = core::json::parse(bytes);
  if (!value) return core::fail(core::Error::invalid_input("invalid branch close input JSON"));
  // Screening takes the whole parsed value before it is mapped to the typed input, so it does not
  // depend on which members the schema knows.
  KIV_TRY(core::secrets::reject_secret_value(*value));
  auto input = core::codec::read<core::branch::CloseBranchInput>(*value);
  if (!input) return core::fail(core::Error::invalid_input("branch close input does not match its schema"));
  // The move hands the input to the result without copying it.
  return std::move(*input);
}

// Creates the branch, then reads the branch and project records back from the store, so the JSON
// shows stored state rather than an echo of the arguments.
core::Status run_branch_create(Frame& frame, const runtime::branch::BranchCreateArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  const runtime::branch::CreateBranchRequest request{.name = args.name,
                                                     .actor = args.actor,
                                                     .reason = args.reason,
                                                     .parent = args.parent,
                                                     .git_ref = args.git_ref,
                                                     .expected_revision = args.expected_revision};
  KIV_TRY_ASSIGN(auto created, runtime::branch::create_branch(opened.store, opened.root, request));
  const store::branch::BranchRecord& branch = created.value;
  // The checked load supplies the branch and Git binding for the JSON. The text below uses the
  // record returned by the creation.
  KIV_TRY_ASSIGN(store::branch::VerifiedBranch verified,
                 store::branch::load_branch_checked(opened.store, branch.project_id, branch.id));
  // This lookup follows the creation because current_branch_id is to show the selection as it
  // stands afterwards.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_root(opened.store, opened.root.string()));
  // Stays JSON null for a branch without a Git binding, so the git_binding key is present in both
  // cases.
  Json binding = nullptr;
  if (verified.git_binding) {
    KIV_TRY_ASSIGN(binding, store::branch::git_ref_binding_to_value(*verified.git_binding));
  }
  const uint64_t revision = created.event.project_revision;
  // The two write flags are literals, not measurements. A change that lets this command write to
  // Git or to sources must change them as well.
  const Json out{{"project_id", branch.project_id},
                 {"project_revision", revision},
                 {"current_branch_id", store::branch::optional_text_value(project.current_branch_id)},
                 {"branch", core::codec::to_json(verified.branch)},
                 {"git_binding", std::move(binding)},
                 {"event", event_view_json(created.event)},
                 {"git_write_performed", false},
                 {"source_write_performed", false}};
  const std::string text = fmt::format(
      "Created work branch: {} ({})\nParent: {}\nFork revision: {}\nGit ref: {}\nRevision: {}\n"
      "Creation leaves the current work branch selected.",
      branch.name, branch.id, or_text(branch.parent_branch_id, "main"), branch.fork_project_revision,
      or_text(branch.git_ref, "unbound"), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_branch_list(Frame& frame, const runtime::branch::BranchListArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  // A number past the signed range reads as negative, which the store refuses.
  KIV_TRY_ASSIGN(
      store::branch::BranchListPage page,
      store::branch::list_branches(read.store, read.project.id, args.status,
                                   static_cast<int64_t>(args.offset), static_cast<int64_t>(args.limit)));
  // Comparing optionals lets one test serve both kinds of row. With no branch selected, nullopt
  // equals nullopt and main gets the star; with "b1" selected, only the row whose id is "b1" gets
  // it.
  const auto marker = [&](const std::optional<std::string>& id) {
    return id == page.current_branch_id ? '*' : ' ';
  };
  Json out = core::codec::to_json(page);
  // The baseline has no branch record, so it is added by hand with a null id. It counts as
  // selected exactly when the page has no current branch.
  out["main"] = Json{{"name", "main"}, {"branch_id", nullptr}, {"selected", !page.current_branch_id}};
  std::string text =
      fmt::format("{} main (baseline)\nRevision: {}\n", marker(std::nullopt), page.project_revision);
  // For example, a selected branch "fix" with id "b1", fork revision 7 and no Git ref gives a line
  // that starts "* fix (b1)" and ends "fork=7 git=unbound".
  for (const store::branch::BranchRecord& branch : page.branches) {
    text += fmt::format("{} {} ({}) [{}] fork={} git={}\n", marker(branch.id), branch.name, branch.id,
                        branch.status, branch.fork_project_revision, or_text(branch.git_ref, "unbound"));
  }
  // The first number counts this page and the second is the page's total, so 5 branches out of 25
  // read "5 of 25".
  text += fmt::format("Work branches: {} of {} (offset {}, more: {})", page.branches.size(), page.total,
                      page.offset, page.has_more);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_branch_switch(Frame& frame, const runtime::branch::BranchSwitchArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  KIV_TRY_ASSIGN(auto switched,
                 runtime::branch::switch_branch(opened.store, opened.root, args.reference,
                                                args.expected_revision, args.actor, args.reason));
  const store::branch::BranchSwitch& selection = switched.value;
  const uint64_t revision = switched.event.project_revision;
  const Json out{{"project_id", switched.event.project_id},
                 {"project_revision", revision},
                 {"selection", core::codec::to_json(selection)},
                 {"event", event_view_json(switched.event)},
                 {"git_write_performed", false},
                 {"source_write_performed", false}};
  // The text repeats the reference as the user gave it, while the JSON carries the stored
  // selection record.
  const std::string text = fmt::format(
      "Selected work branch: {}\nRevision: {}\nRetained on previous branch: {} active sessions, {} live "
      "claims.\nExisting records retain their branch; Git checkout and sources are unchanged.",
      args.reference, revision, selection.retained_active_sessions, selection.retained_active_claims);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_branch_close(Frame& frame, const runtime::branch::BranchCloseArgs& args) {
  // The request is read and screened before the store is opened.
  KIV_TRY_ASSIGN(core::branch::CloseBranchInput input, read_close_input(args.input));
  KIV_TRY_ASSIGN(ProjectRead opened, open_project_write(frame.globals.project));
  // The input is moved into the request, so the local variable must not be used after this.
  const runtime::branch::CloseBranchRequest request{.input = std::move(input),
                                                    .reference = args.reference,
                                                    .into = args.into,
                                                    .actor = args.actor,
                                                    .reason = args.reason,
                                                    .expected_revision = args.expected_revision};
  KIV_TRY_ASSIGN(store::branch_close::ClosedBranch closed,
                 runtime::branch::close_branch(opened.store, opened.root, request));
  // The receipt is converted up front because the conversion can fail, and an error cannot be
  // returned from inside the initializer below.
  KIV_TRY_ASSIGN(Json receipt, store::branch::branch_close_receipt_to_value(closed.receipt));
  const uint64_t revision = closed.event.project_revision;
  // Unlike the other handlers, this one reports a source refresh. That flag is a literal too, as
  // are the write flags.
  const Json out{{"ok", true},
                 {"project_revision", revision},
                 {"branch", core::codec::to_json(closed.branch)},
                 {"receipt", std::move(receipt)},
                 {"event", event_view_json(closed.event)},
                 {"source_refresh_performed", true},
                 {"source_write_performed", false},
                 {"git_write_performed", false}};
  const std::string text = fmt::format(
      "Closed work branch {} ({})\nRevision: {}\nSummary event: {}\nClosure event: {}\n"
      "Open-loop dispositions: {}\nSessions and history retained; no source work item was completed by this "
      "command.",
      closed.branch.name, closed.branch.id, revision, closed.receipt.summary_event_id, closed.event.id,
      closed.receipt.open_loops.size());
  return emit_output(frame.out, out, text, frame.globals.json);
}

}  // namespace kiv::cli

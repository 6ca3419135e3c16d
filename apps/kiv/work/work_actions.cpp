// Store calls of the command line alone: a work action's text names the transition its proposal binds.
#include "kiv/work/work_actions.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/mutation/proposal_transition.hpp"
#include "core/text.hpp"
#include "core/work_action/work_action.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/response_view/response_view.hpp"
#include "runtime/work_action/work_completion.hpp"
#include "source/access/exact_read.hpp"
#include "store/records/proposal_record.hpp"

namespace kiv::cli::inline work {
namespace {

using core::Json;

// How to ask for the full answer a summary left out.
Json full_result_argv(const runtime::proposal::ProposalApplyResponse& response) {
  // Each value is an argument list with one word per element, so a caller can run it without
  // splitting or quoting a line.
  return Json{{"event_argv", Json::array({"event", "show", response.event.id, "--full"})},
              {"proposal_argv", Json::array({"proposal", "show", response.proposal.id, "--full"})}};
}

// A failed serialization returns before anything is written. Only the exact value "summary" is
// shaped; any other view prints the serialized answer whole.
core::Status print_json(Output& out, const runtime::proposal::ProposalApplyResponse& response,
                        std::string_view response_view) {
  KIV_TRY_ASSIGN(Json value, runtime::proposal::serialize_apply_response(response));
  if (response_view == "summary") {
    value = runtime::response_view::shape_response_view(std::move(value));
    // The two commands are attached only where the shaped value has a `response_view` member;
    // without one it is printed as it came back.
    if (value.contains("response_view")) value["response_view"]["full_result"] = full_result_argv(response);
  }
  // The flag is a fixed true because the summary view also arrives here without `--json` and still
  // has to print as JSON.
  return emit_output(out, value, {}, true);
}

// Prints in two steps: the five lines need the response alone, while the transition needs the
// proposal's patch decoded. A patch that does not decode therefore ends in an error with the five
// lines already out.
core::Status print_text(Output& out, const runtime::proposal::ProposalApplyResponse& response,
                        core::WorkAction action) {
  const std::string lines =
      fmt::format("Work action: {}\nProposal: {} ({})\nRevision: {}\nSource outcome: {}\nReceipt: {}",
                  core::work_action::action_display_name(action), response.proposal.id,
                  core::mutation::proposal_status_label(response.proposal.status), response.project_revision,
                  response.write_outcome, response.event.id);
  // Printed ahead of the decoding below, so the proposal id and the receipt reach the user even if
  // that step fails.
  KIV_TRY(emit_output(out, nullptr, lines, false));
  KIV_TRY_ASSIGN(core::mutation::MutationPatch bound,
                 core::mutation::decode_bound_proposal(store::records::core_proposal(response.proposal)));
  // A patch that decodes but binds no work action has no transition to name; the five lines are
  // then the whole answer, and a success.
  if (!bound.work_action) return {};
  return emit_output(out, nullptr,
                     fmt::format("Bound transition: {} \u2192 {}",
                                 core::work_action::status_display_name(bound.work_action->from),
                                 core::work_action::status_display_name(bound.work_action->to)),
                     false);
}

// The text option an action needs, named as the command line takes it: progress, unblock and reopen record
// a next action, block a blocker; none for cancel.
core::Status check_needed_text(const ActionArgs& args, core::WorkAction action) {
  using core::WorkAction;
  // Compared with `size()`, so it counts bytes and not characters: a text of 4096 bytes passes,
  // one of 4097 is refused.
  constexpr size_t kTextLimit = 4096;
  const bool next =
      action == WorkAction::Progress || action == WorkAction::Unblock || action == WorkAction::Reopen;
  // Past this line an action outside `next` can only be Block, so the two-way choices below need
  // no third case.
  if (!next && action != WorkAction::Block) return {};
  const std::optional<std::string>& text = next ? args.next_action : args.blocker;
  // A missing option, a blank one and one over the limit all get the same message. The presence
  // test comes first because the other two read the text itself.
  if (text && !core::text::is_blank(*text) && text->size() <= kTextLimit) return {};
  // The command word is the action's display name in lower case, so the two must differ in nothing
  // but case for the message to name a real command.
  std::string command(core::work_action::action_display_name(action));
  // `std::tolower` is defined only for values an unsigned char can hold and EOF, hence the cast
  // before the call.
  for (char& c : command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return core::fail(core::Error::invalid_input(
      next ? fmt::format(
                 "kiv work {} needs --next-action NEXT_ACTION of 1..4096 bytes: the next step the work "
                 "item's source records",
                 command)
           : "kiv work block needs --blocker BLOCKER of 1..4096 bytes: what the work waits for"));
}

}  // namespace

// The answer's own error is looked at last, so with JSON a refusal is both in the output and in
// the returned status. A failure while printing returns first and takes the place of that error.
core::Status render_work_action_text(Output& out, const runtime::proposal::ProposalApplyResponse& response,
                                     core::WorkAction action, bool json, std::string_view response_view) {
  if (json || response_view == "summary") {
    KIV_TRY(print_json(out, response, response_view));
  } else if (!response.error) {
    // A refused action prints its refusal alone, never the block of one that went through.
    KIV_TRY(print_text(out, response, action));
  }
  if (response.error) return core::fail(*response.error);
  return {};
}

// The needed text is checked before the project is opened, so a command without it fails without
// touching the project. The handler gets the arguments unchanged, and its answer goes through the
// same rendering as that of `complete`.
core::Status run_work_action(Frame& frame, const ActionArgs& args, core::WorkAction action,
                             ActionHandler handler) {
  KIV_TRY(check_needed_text(args, action));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(frame.globals.project));
  KIV_TRY_ASSIGN(runtime::proposal::ProposalApplyResponse response, handler(read.store, read.root, args));
  return render_work_action_text(frame.out, response, action, frame.globals.json, args.response_view);
}

// Opens the project, compares revisions, reads and decodes the input, and only then calls the
// handler, so a stale revision or a malformed file never reaches it. With an expected revision of
// 6 and a project at 7, the command ends in a revision conflict even if the input file is missing.
core::Status run_work_complete(Frame& frame, const CompleteArgs& args, CompleteHandler handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(frame.globals.project));
  // The revision is checked before the input file is read.
  if (read.project.project_revision != args.expected_revision)
    return core::fail(core::Error::revision_conflict(args.expected_revision, read.project.project_revision));
  // A relative input is the project root's, wherever the command is started.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(read.root / args.input, kMaxCompletionInputBytes,
                                                 read.root / ".kiv" / "state.db"));
  // Kept as a result instead of being passed on by the macro, so that the error can say which
  // input failed to match.
  auto input = core::codec::read_text<core::completion::CompletionInput>(bytes);
  if (!input)
    return core::fail(
        core::codec::mismatch_error("completion input does not match its schema", input.error()));
  // The decoded input is moved into the request, so `input` must not be read after this call.
  KIV_TRY_ASSIGN(runtime::proposal::ProposalApplyResponse response,
                 handler(read.store, read.root,
                         {.input = std::move(*input),
                          .session_id = args.session,
                          .work = args.work,
                          .reason = args.reason,
                          .expected_revision = args.expected_revision}));
  return render_work_action_text(frame.out, response, core::WorkAction::Complete, frame.globals.json,
                                 args.response_view);
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on

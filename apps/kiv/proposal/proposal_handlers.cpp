// Store calls of the command line alone: the proposal commands, which no tool offers, show it as stored.
#include "kiv/proposal/proposal_handlers.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/proposal/proposal_operations.hpp"
#include "source/access/exact_read.hpp"
#include "store/mutation/proposals.hpp"
#include "store/records/proposal_record.hpp"

namespace kiv::cli::inline proposal {
namespace {

using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;

// 64 * 1024 bytes, applied to both sources of the patch. An inline patch of exactly 65536 bytes
// passes and one of 65537 is refused.
constexpr uint64_t kMaxPatchBytes = 65536;

core::EntityKind core_kind(EntityKind kind) {
  // The cast carries the number over unchanged, so both enums must number their kinds alike; this
  // pins Evidence at compile time.
  static_assert(static_cast<int>(EntityKind::Evidence) == static_cast<int>(core::EntityKind::Evidence));
  return static_cast<core::EntityKind>(kind);
}

core::mutation::ProposalStatus core_status(ProposalStatus status) {
  // The same rule for statuses, pinned at Failed: a status added to one enum must be added at the
  // same place in the other.
  static_assert(static_cast<int>(ProposalStatus::Failed) ==
                static_cast<int>(core::mutation::ProposalStatus::Failed));
  return static_cast<core::mutation::ProposalStatus>(status);
}

// The patch text of `--patch-file` (a relative path is the project root's) or `--patch`.
core::Result<std::string> patch_text(const ProjectRead& read, const ProposalCreateArgs& args) {
  // The file is looked at first. By the rules of path joining an absolute path replaces the root,
  // while `p.json` is read from the project root whatever the working directory is.
  if (args.patch_file)
    return source::access::read_input_file(read.root / *args.patch_file, kMaxPatchBytes,
                                           read.root / ".kiv" / "state.db");
  // `patch` is dereferenced untested because the grammar lets no line through without one of the
  // two options. The size counts bytes, not characters.
  if (args.patch->size() > kMaxPatchBytes)
    return core::fail(core::Error::invalid_input("proposal patch exceeds 64 KiB"));
  return *args.patch;
}

// The head `list` and `show` have in common. Its revision is that of the project as opened, and
// the two flags tell the reader that stored proposals were read without refreshing their sources.
Json read_header(const ProjectRead& read) {
  return Json{{"ok", true},
              {"project_revision", read.project.project_revision},
              {"read_only", true},
              {"source_refresh_performed", false}};
}

}  // namespace

core::Status run_proposal_create(Frame& frame, const ProposalCreateArgs& args,
                                 HandlerOf<Operation::ProposalCreate> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(frame.globals.project));
  KIV_TRY_ASSIGN(std::string text, patch_text(read, args));
  auto changes = core::json::parse(text);
  // The parser has an error type of its own, so its text is wrapped into a core error by hand.
  // This step asks only for valid JSON, not for an object.
  if (!changes) return core::fail(core::Error::json(changes.error().text));
  KIV_TRY_ASSIGN(runtime::proposal::ProposalApplyResponse response,
                 handler(read.store, read.root,
                         {.session = args.session,
                          .changes = std::move(*changes),
                          .kind = core_kind(args.kind),
                          .key = args.target,
                          .intent = args.intent,
                          .expected_revision = args.expected_revision}));
  return print_proposal_outcome(frame.out, response);
}

core::Status run_proposal_list(Frame& frame, const ProposalListArgs& args,
                               HandlerOf<Operation::ProposalList> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  runtime::proposal::ProposalListing listing{.limit = args.limit};
  // The two status enums are distinct types, so the filter is converted; when none is given, the
  // listing's own initial value stands.
  if (args.status) listing.status = core_status(*args.status);
  KIV_TRY_ASSIGN(auto proposals, handler(opened_read(read), listing));
  // Comes after the query and before the first output, so a failed check gives an error and no
  // partial listing.
  KIV_TRY(verify_snapshot_revision(read));

  Json views = Json::array();
  std::string text;
  // One pass builds both forms of the answer, the JSON views and the text lines. The text takes
  // its intent from the view, not from the stored proposal, so it shows the screened one.
  for (const store::mutation::MutationProposal& proposal : proposals) {
    Json view = proposal_view_json(proposal);
    // Refers into `view`, so it must not be used after the view is moved into the array below. It
    // is null when the binding did not decode, and the line then ends with an empty intent.
    const Json& intent = view["intent"];
    text += fmt::format("{} {} {}\n", proposal.id, view["status"].get<std::string>(),
                        intent.is_string() ? intent.get<std::string>() : std::string());
    views.push_back(std::move(view));
  }
  text += fmt::format("Revision: {}", read.project.project_revision);
  Json out = read_header(read);
  out["limit"] = args.limit;
  // A full page cannot tell whether more rows exist: with a limit of 20, 20 rows give true even if
  // they are all there are, and 19 give false.
  out["may_have_more"] = proposals.size() == args.limit;
  out["proposals"] = std::move(views);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_proposal_show(Frame& frame, const ProposalShowArgs& args,
                               HandlerOf<Operation::ProposalShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::proposal::ProposalDetail detail, handler(opened_read(read), args.id));
  const store::mutation::MutationProposal& proposal = detail.proposal;
  KIV_TRY(verify_snapshot_revision(read));
  Json out = read_header(read);
  // The key is written as null when there was no apply attempt, so readers find it in each answer.
  out["apply_attempt"] = detail.apply_attempt ? core::codec::to_json(*detail.apply_attempt) : Json(nullptr);
  out["patch_included"] = args.full;
  // Only `--full` brings out the stored proposal with its values; `patch_included` above must
  // follow the same flag.
  out["proposal"] = args.full ? store::mutation::proposal_to_json(proposal) : proposal_view_json(proposal);
  // The fixed true stands where `list` passes the `--json` setting, and the text is empty: `show`
  // prints JSON either way.
  return emit_output(frame.out, out, {}, true);
}

core::Status run_proposal_review(Frame& frame, const ReviewArgs& args, ReviewStepHandler handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_write(frame.globals.project));
  // What the step does is decided by the handler alone; the id, actor, reason and expected
  // revision go to it unchanged.
  KIV_TRY_ASSIGN(runtime::proposal::ProposalApplyResponse response, handler(read.store, read.root, args));
  return print_proposal_outcome(frame.out, response);
}

Json proposal_view_json(const store::mutation::MutationProposal& proposal) {
  auto optional_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  // Starts with what the stored record tells without decoding and sets the decoded keys to null,
  // so each view has the same keys whether or not the binding decodes.
  Json view{{"base_fingerprint", proposal.base_fingerprint},
            {"binding_valid", false},
            {"created_by_session", optional_text(proposal.created_by_session)},
            {"expected_revision", proposal.expected_revision},
            {"fields", nullptr},
            {"id", proposal.id},
            {"intent", nullptr},
            {"mutation_type", proposal.mutation_type},
            {"patch_included", false},
            {"project_id", proposal.project_id},
            {"revision", proposal.revision},
            {"source_id", proposal.source_id},
            {"status", std::string(store::mutation::proposal_status_name(proposal.status))},
            {"target", nullptr},
            {"work_item_id", optional_text(proposal.work_item_id)}};
  auto decoded = core::mutation::decode_bound_proposal(store::records::core_proposal(proposal));
  // A binding that does not decode is no error here: the view goes out with `binding_valid` false,
  // and one such proposal does not end a listing.
  if (!decoded) return view;
  view["binding_valid"] = true;
  view["target"] = core::codec::to_json(decoded->target);
  view["intent"] = screen_display_text(decoded->intent);
  // Collects names only: `{"next_action":"Review the report"}` gives `["next_action"]`. An empty
  // object gives an empty array, while changes that are no object leave `fields` null.
  if (decoded->changes.is_object()) {
    Json fields = Json::array();
    for (const auto& [name, value] : decoded->changes.items()) fields.push_back(name);
    view["fields"] = std::move(fields);
  }
  return view;
}

core::Status print_proposal_outcome(Output& out, const runtime::proposal::ProposalApplyResponse& response) {
  KIV_TRY_ASSIGN(Json value, runtime::proposal::serialize_apply_response(response));
  // Printing comes before the error check, so the caller gets the recorded state even when the
  // step failed. If printing itself fails, that error is returned in place of the response's.
  KIV_TRY(emit_output(out, value, {}, true));
  if (response.error) return core::fail(*response.error);
  return {};
}

// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on

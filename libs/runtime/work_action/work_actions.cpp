#include "runtime/work_action/work_actions.hpp"

#include <array>
#include <utility>

#include "core/codec/record.hpp"
#include "core/mutation/request.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/completion/report_verification.hpp"
#include "runtime/organization/ordinary_assertion.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/mutation/proposals.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::work_action {
namespace {

using proposal::ProposalApplyResponse;
using proposal::ReviewAction;

struct Stage {
  std::string_view name;
  ReviewAction action;
};
constexpr std::array<Stage, 3> kStages{
    {{"submit", ReviewAction::Submit}, {"approve", ReviewAction::Approve}, {"apply", ReviewAction::Apply}}};

core::Error ordinary_policy_moved() {
  return core::Error::source_conflict("ordinary confirmation no longer matches current work or policy");
}

// The value a request writes under "ordinary_completion"; null when it writes none.
core::Json written_ordinary_completion(const core::mutation::MutationPatch& request) {
  if (!request.changes.is_object()) return nullptr;
  const auto found = request.changes.find("ordinary_completion");
  return found == request.changes.end() ? core::Json(nullptr) : *found;
}

bool changes_every_active_source_gate(const core::mutation::MutationPatch& request) {
  return request.host_edit && (request.host_edit->action == core::mutation::HostEditAction::ActivateDraft ||
                               request.host_edit->action == core::mutation::HostEditAction::ConfirmOrdinary);
}

bool needs_dependency_sources(const core::mutation::MutationPatch& request) {
  if (!request.work_action) return false;
  const core::WorkAction action = request.work_action->action;
  return action == core::WorkAction::Progress || action == core::WorkAction::Unblock ||
         action == core::WorkAction::Complete;
}

// Every active source still reads as it was indexed, and the index holds it fresh.
core::Status require_current_sources(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const std::string& project_id) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, project_id));
  for (const store::records::Source& source : sources) {
    KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                   source::proposals::load_proposal_source(root, source));
    if (source.freshness != core::SourceFreshness::Fresh ||
        current.snapshot.fingerprint != source.fingerprint)
      return core::fail(core::Error::source_conflict(
          "draft activation requires current goal, rule, plan and dependency sources"));
  }
  return {};
}

}  // namespace

core::Status check_action_sources(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  const std::string& project_id,
                                  const core::mutation::MutationPatch& request) {
  if (changes_every_active_source_gate(request)) {
    KIV_TRY(require_current_sources(store, root, project_id));
    if (request.host_edit->action == core::mutation::HostEditAction::ConfirmOrdinary) {
      KIV_TRY_ASSIGN(core::OrdinaryCompletion completion,
                     core::codec::read<core::OrdinaryCompletion>(written_ordinary_completion(request)));
      KIV_TRY(organization::check_ordinary_artifacts(store, project_id, completion));
    }
    return {};
  }
  if (needs_dependency_sources(request)) {
    const core::ProjectionMeta& target = request.target.meta;
    return completion::verify_dependency_sources(store, root, project_id, target.external_key,
                                                 target.source_ref.source_id);
  }
  return {};
}

core::Status evaluate_ordinary_completion(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, const std::string& project_id,
                                          const store::records::Source& source,
                                          const core::mutation::MutationPatch& request) {
  const core::Json written = written_ordinary_completion(request);
  // A reopen clears the completion with null; only a written completion is judged.
  if (written.is_null()) return {};
  KIV_TRY_ASSIGN(core::OrdinaryCompletion completion, core::codec::read<core::OrdinaryCompletion>(written));
  KIV_TRY_ASSIGN(store::sources::SourceWithState registered,
                 store::sources::find_source_any_state(store, project_id, source.id));
  if (!registered.active) return core::fail(ordinary_policy_moved());
  KIV_TRY(source::proposals::load_proposal_source(root, registered.source));
  KIV_TRY_ASSIGN(std::optional<core::OrdinaryWorkPolicy> policy,
                 core::ordinary::ordinary_work_policy_from_options(registered.source.config));
  if (!policy || *policy != completion.policy) return core::fail(ordinary_policy_moved());
  KIV_TRY_ASSIGN(std::string fingerprint, core::ordinary::ordinary_policy_fingerprint(*policy));
  if (fingerprint != completion.policy_fingerprint) return core::fail(ordinary_policy_moved());
  if (changes_every_active_source_gate(request))
    return check_action_sources(store, root, project_id, request);
  return organization::check_ordinary_artifacts(store, project_id, completion);
}

core::Result<ProposalApplyResponse> run_proposal_actions(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& root,
                                                         store::mutation::MutationProposal created,
                                                         store::events::EventRecord event,
                                                         const std::string& actor,
                                                         const std::string& reason) {
  const std::string proposal_id = created.id;
  ProposalApplyResponse current =
      proposal::outcome_from_result(std::move(created), std::move(event), false, std::nullopt, {});
  for (const Stage& stage : kStages) {
    const proposal::ProposalReviewRequest request{.proposal_id = proposal_id,
                                                  .actor = actor,
                                                  .reason = reason,
                                                  .expected_revision = current.project_revision,
                                                  .action = stage.action};
    auto reviewed = proposal::review_proposal(store, root, request);
    if (!reviewed)
      return core::fail(core::Error::work_action_incomplete(proposal_id, std::string(stage.name),
                                                            reviewed.error().display()));
    current = std::move(*reviewed);
    if (current.error) return current;
  }
  return current;
}

core::Result<WorkTarget> load_work_target(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, uint64_t expected_revision,
                                          const std::string& work) {
  KIV_TRY_ASSIGN(proposal::OpenedProject opened, proposal::open_at_revision(store, root, expected_revision));
  KIV_TRY_ASSIGN(store::mutation::MutationTargetRow target,
                 store::mutation::resolve_target(store, opened.project.id, core::EntityKind::WorkItem, work));
  KIV_TRY_ASSIGN(core::WorkItem item, core::codec::read<core::WorkItem>(target.payload));
  return WorkTarget{std::move(opened), std::move(target), std::move(item)};
}

core::Result<ProposalApplyResponse> run_work_action(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root,
                                                    const WorkActionRequest& request) {
  KIV_TRY_ASSIGN(WorkTarget work, load_work_target(store, root, request.expected_revision, request.work));
  const std::filesystem::path& project_root = work.opened.root;
  const std::string& project_id = work.opened.project.id;
  KIV_TRY_ASSIGN(core::work_action::WorkActionPatch built,
                 core::work_action::build_action_patch({.action = request.action,
                                                        .reason = request.reason,
                                                        .next_action = request.next_action,
                                                        .summary = request.summary,
                                                        .blocker = request.blocker},
                                                       work.item));
  core::mutation::MutationPatch patch{.version = 1,
                                      .target = {.kind = core::EntityKind::WorkItem, .meta = work.item.meta},
                                      .source_config = work.target.source.config,
                                      .intent = request.reason,
                                      .changes = std::move(built.patch),
                                      .work_action = std::move(built.binding)};
  KIV_TRY(source::proposals::check_proposal_source_current(project_root, work.target.source, patch));
  KIV_TRY(check_action_sources(store, project_root, project_id, patch));
  KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project_id, request.session_id));
  KIV_TRY_ASSIGN(auto created,
                 proposal::create_bound_proposal(store, project_id, request.expected_revision,
                                                 work.target.source, std::move(patch), request.session_id));
  return run_proposal_actions(store, project_root, std::move(created.proposal), std::move(created.event),
                              session.agent_id, request.reason);
}

}  // namespace kiv::runtime::work_action

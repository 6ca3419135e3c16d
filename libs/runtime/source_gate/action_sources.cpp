/*
 * Decides whether the sources behind a mutation are current enough for it to go ahead.
 * check_action_sources picks the check by the kind of request, and evaluate_ordinary_completion
 * compares a written completion with the policy its source declares now. The second hands over to
 * the first for the host edits that need every active source. Nothing is written; the outcome is a
 * pass or the first error met.
 */
#include "runtime/source_gate/action_sources.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/mutation/request.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "runtime/completion/report_verification.hpp"
#include "runtime/organization/ordinary_assertion.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::source_gate {
namespace {

core::Error ordinary_policy_moved() {
  return core::Error::source_conflict("ordinary confirmation no longer matches current work or policy");
}

// The value a request writes under "ordinary_completion"; null when it writes none.
core::Json written_ordinary_completion(const core::mutation::MutationPatch& request) {
  // Changes that are not a JSON object have no keys to search and count as writing no completion.
  if (!request.changes.is_object()) return nullptr;
  const auto found = request.changes.find("ordinary_completion");
  return found == request.changes.end() ? core::Json(nullptr) : *found;
}

bool changes_every_active_source_gate(const core::mutation::MutationPatch& request) {
  return request.host_edit && (request.host_edit->action == core::mutation::HostEditAction::ActivateDraft ||
                               request.host_edit->action == core::mutation::HostEditAction::ConfirmOrdinary);
}

// Work actions outside these three, and requests without a work action, need no dependency check.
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
  // Stops at the first source that fails; a project without active sources passes.
  for (const store::records::Source& source : sources) {
    KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                   source::proposals::load_proposal_source(root, source));
    // The two tests catch different things. The freshness flag is what the index last recorded,
    // while the fingerprint comes from loading the source just now, so a file edited after
    // indexing may still be marked fresh and is caught by the second test.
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
    // Activating a draft needs only the sources; a confirmation also rests on artifacts, which are
    // checked after them.
    if (request.host_edit->action == core::mutation::HostEditAction::ConfirmOrdinary) {
      KIV_TRY_ASSIGN(core::OrdinaryCompletion completion,
                     core::codec::read<core::OrdinaryCompletion>(written_ordinary_completion(request)));
      KIV_TRY(organization::check_ordinary_artifacts(store, project_id, completion));
    }
    // These host edits end here and never reach the dependency check below.
    return {};
  }
  if (needs_dependency_sources(request)) {
    const core::ProjectionMeta& target = request.target.meta;
    return completion::verify_dependency_sources(store, root, project_id, target.external_key,
                                                 target.source_ref.source_id);
  }
  // Requests of other kinds pass without a source being read.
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
  // The source is looked up again by id, so the active flag and the config come from the store as
  // it is now and not from the caller's record.
  KIV_TRY_ASSIGN(store::sources::SourceWithState registered,
                 store::sources::find_source_any_state(store, project_id, source.id));
  if (!registered.active) return core::fail(ordinary_policy_moved());
  // The loaded content is not used; the call is there for its error, when the registered source
  // cannot be loaded from the root.
  KIV_TRY(source::proposals::load_proposal_source(root, registered.source));
  KIV_TRY_ASSIGN(std::optional<core::OrdinaryWorkPolicy> policy,
                 core::ordinary::ordinary_work_policy_from_options(registered.source.config));
  // A source that no longer declares a policy is refused just like one whose policy differs.
  if (!policy || *policy != completion.policy) return core::fail(ordinary_policy_moved());
  // The fingerprint is computed from the policy the source declares now. A completion that names
  // the right policy but carries another fingerprint is therefore still refused.
  KIV_TRY_ASSIGN(std::string fingerprint, core::ordinary::ordinary_policy_fingerprint(*policy));
  if (fingerprint != completion.policy_fingerprint) return core::fail(ordinary_policy_moved());
  // For a confirmation this path ends in the same artifact check as the line below, so the
  // artifacts are checked once either way.
  if (changes_every_active_source_gate(request))
    return check_action_sources(store, root, project_id, request);
  return organization::check_ordinary_artifacts(store, project_id, completion);
}

}  // namespace kiv::runtime::source_gate

/*
 * Checks, before a work item is completed, that its sources are current and that its evidence
 * reports support the acceptance criteria. The request's target is matched to the stored work
 * item, and the session supplies the branch for the freshness and ownership checks. Each evidence
 * file is then located, read, parsed and validated, and the reports are gathered by evidence id.
 * Only when all have passed are the criteria looked up in them, and an active blocker is tested
 * last. The first failure ends the run and is returned.
 */
#include "runtime/completion/report_verification.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/verification.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "runtime/completion/completion_report.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/mutation/proposal_target.hpp"
#include "store/mutation/proposals.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/dependency_graph.hpp"
#include "store/work_action/completion_checks.hpp"
#include "store/work_action/work_action_checks.hpp"

namespace kiv::runtime::completion {
namespace fs = std::filesystem;
namespace {

using core::completion::CompletionReport;

// A request that proposes nothing, only asks whether the target's source is current.
core::mutation::MutationPatch read_only_request(core::EntityKind kind, core::ProjectionMeta meta,
                                                const core::Json& source_config, std::string_view intent,
                                                core::Json changes) {
  // The request serves as input to the currency check; its intent and changes are filler that the
  // callers in this file never apply.
  return {.version = 1,
          .target = {.kind = kind, .meta = std::move(meta)},
          .source_config = source_config,
          .intent = std::string(intent),
          .changes = std::move(changes)};
}

// A source-backed evidence record must still project as itself from a current source.
core::Status check_evidence_source(store::opening::StoreHandle& store, const fs::path& root,
                                   const std::string& project_id, const core::Evidence& evidence) {
  // The lookup goes by external key, and a key can come to name another record. The id comparison
  // below makes sure it is still the evidence the completion refers to.
  KIV_TRY_ASSIGN(
      const store::mutation::MutationTargetRow target,
      store::mutation::resolve_target(store, project_id, core::EntityKind::Evidence, evidence.external_key));
  KIV_TRY_ASSIGN(core::ProjectionMeta meta, store::mutation::require_projection_meta(target.payload));
  if (meta.id != evidence.id)
    return core::fail(core::Error::evidence_missing("evidence source identity changed"));
  const core::mutation::MutationPatch probe = read_only_request(
      core::EntityKind::Evidence, std::move(meta), target.source.config, "Verify completion evidence source",
      core::Json{{"summary", "read only verification"}});
  // The probe carries the projection's own metadata and the source's own configuration, so what is
  // compared is the stored state and not something the caller supplied.
  KIV_TRY(source::proposals::check_proposal_source_current(root, target.source, probe));
  return {};
}

}  // namespace

// Checks each source behind the dependency graph once, then requires that the edges come from
// those same sources. The work item's own source is counted as verified from the start and is not
// probed here.
core::Status verify_dependency_sources(store::opening::StoreHandle& store, const fs::path& root,
                                       const std::string& project_id, const std::string& work_key,
                                       const std::string& own_source_id) {
  KIV_TRY_ASSIGN(const store::work::DependencyGraph graph,
                 store::work::load_graph_in_transaction(store, project_id, work_key, false));
  std::set<std::string, std::less<>> verified{own_source_id};
  for (const store::projection::ProjectedWorkItem& node : graph.nodes) {
    // insert reports false for an id already in the set, so nodes sharing a source cost one check.
    // With own source A and nodes from A, B and B, only the first B is probed.
    if (!verified.insert(node.source->id).second) continue;
    const core::mutation::MutationPatch probe = read_only_request(
        core::EntityKind::WorkItem, node.record.meta, node.source->config,
        "Verify the current required dependency source", core::Json{{"next_action", "verification only"}});
    KIV_TRY(source::proposals::check_proposal_source_current(root, *node.source, probe));
  }
  // Needs the finished set, so it follows the node loop. In the example of A and B, an edge
  // recorded in source C is refused, because no node vouched for C.
  for (const store::work::DependencyEdge& edge : graph.edges) {
    if (!verified.contains(edge.source->id))
      return core::fail(
          core::Error::source_conflict("dependency edge source has no verified current work projection"));
  }
  return {};
}

core::Status verify_completion_report(store::opening::StoreHandle& store, const fs::path& root,
                                      const std::string& project_id,
                                      const core::mutation::MutationPatch& request,
                                      const std::optional<std::string>& session) {
  // A request without a completion has nothing to verify here and succeeds at once, even when it
  // has no session.
  if (!request.work_action || !request.work_action->completion) return {};
  const core::completion::CompletionBinding& binding = *request.work_action->completion;

  KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem item,
                 store::projection::find_projected_work_item(store.connection, project_id,
                                                             request.target.meta.external_key));
  const core::WorkItem& work = item.record;
  // The item was found by its external key; comparing ids refuses a key that now belongs to a
  // different work item.
  if (work.meta.id != request.target.meta.id)
    return core::fail(core::Error::source_conflict("completion target identity changed"));
  if (!session) return core::fail(core::Error::invalid_input("completion requires a session"));
  KIV_TRY_ASSIGN(const store::sessions::SessionRecord owner,
                 store::sessions::load_session(store, project_id, *session));

  const std::string& key = work.meta.external_key;
  // These checks use the stored key and the session's branch, not values from the request, and
  // they run before any report file is opened.
  KIV_TRY(store::work_action::check_work_action_fresh(store, project_id, key, owner.branch_id));
  KIV_TRY(verify_dependency_sources(store, root, project_id, key, item.source->id));
  KIV_TRY(store::work_action::evidence_owner_check(store, project_id, work, owner.branch_id, binding));

  KIV_TRY_ASSIGN(const store::records::Source source,
                 store::sources::find_active_source(store, project_id, item.source->id));
  // Matches the request against the source as it is now; the location it yields tells which file
  // the completion is going to change.
  KIV_TRY_ASSIGN(const source::proposals::ProposalSource current,
                 source::proposals::match_proposal_source(root, source, request));
  // Stays empty when the source is not a plain file. The location check then has no changing
  // source to compare with and refuses only runtime state.
  std::optional<fs::path> source_file;
  if (const auto* file = std::get_if<source::locator::FileLocator>(&current.location))
    source_file = file->path;

  std::map<std::string, CompletionReport, std::less<>> reports;  // by evidence id
  for (const core::Evidence& evidence : binding.evidence) {
    // A locator with a scheme is refused before it can be joined to the root as if it were a
    // relative path.
    if (evidence.locator.find("://") != std::string::npos)
      return core::fail(core::Error::unsupported_op("completion requires a registered local report file"));
    KIV_TRY_ASSIGN(const fs::path report_path, canonical_report_path(root, evidence.locator));
    KIV_TRY(check_report_location(root, report_path, source_file));
    // Evidence without a source reference has no projection to compare and rests on its file
    // alone.
    if (evidence.source_ref) {
      KIV_TRY(check_evidence_source(store, root, project_id, evidence));
    }
    // No registered size is passed, so the size is bounded only by the report limit; the content
    // is held to the evidence's digest.
    KIV_TRY_ASSIGN(const std::string bytes,
                   artifact::verify_registered_file(store, project_id, evidence.locator, std::nullopt,
                                                    evidence.sha256, kCompletionReportReadLimit));
    // A file that reads well but does not parse as a report counts as missing evidence, and the
    // message carries the evidence id and the parser's text.
    auto report = core::codec::read_text<core::completion::CompletionReport>(bytes);
    if (!report)
      return core::fail(core::Error::evidence_missing(
          fmt::format("evidence {} has no valid completion report: {}", evidence.id, report.error().text)));
    KIV_TRY(check_completion_report(*report, evidence, key, work.acceptance));
    // Stored only after validation, so the map holds no unchecked report. Should an evidence id
    // occur twice, the later report replaces the earlier one.
    reports.insert_or_assign(evidence.id, std::move(*report));
  }

  for (const core::completion::AcceptanceEvidenceBinding& bound : binding.acceptance) {
    for (const std::string& id : bound.evidence) {
      // Every evidence id bound to a criterion must support it, not just one. If a criterion is
      // bound to e1 and e2 and only the report of e1 refers to it, the completion is refused with
      // the name of e2. An id that was not among the binding's evidence has no entry in the map
      // and fails the same way.
      const auto found = reports.find(id);
      if (found == reports.end() ||
          !core::completion::find_acceptance_reference(found->second, bound.criterion))
        return core::fail(core::Error::evidence_missing(
            fmt::format("evidence {} does not verify acceptance: {}", id, bound.criterion)));
    }
  }
  // The blocker check supplies the final result, so sound evidence does not complete an item that
  // this check refuses.
  return store::work_action::check_active_blocker(work);
}

}  // namespace kiv::runtime::completion

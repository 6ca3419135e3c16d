/*
 * Two entry points that take a store handle and pass its connection to the checks the work action
 * gate also uses, so both paths judge by the same rules.
 */
#include "store/work_action/completion_checks.hpp"

#include "store/projection/projected_query.hpp"
#include "store/sources/source_record.hpp"
#include "store/work_action/work_action_checks.hpp"
#include "store/work_action/work_action_gate.hpp"

namespace kiv::store::work_action {

// The item is looked up before the project, so an unknown key comes back as the lookup's own
// error. The project row is read for its current revision, which becomes the evaluation revision.
core::Status check_work_action_fresh(opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& work_item_key,
                                     const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work,
                 projection::find_projected_work_item(store.connection, project_id, work_item_key));
  KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store.connection, project_id));
  return require_fresh_work(store.connection, project_id, project.project_revision, work.record, branch_id,
                            true);
}

core::Status evidence_owner_check(opening::StoreHandle& store, const std::string& project_id,
                                  const core::WorkItem& work, const std::optional<std::string>& branch_id,
                                  const core::completion::CompletionBinding& binding) {
  return check_completion_evidence(store.connection, project_id, work, branch_id, binding);
}

}  // namespace kiv::store::work_action

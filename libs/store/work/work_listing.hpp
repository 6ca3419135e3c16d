// The store's entry points for which work there is and whether it can be
// taken: the plain listing, one readiness evaluation, and every open work item
// split into ready and blocked. Reads only; the evaluating ones see one
// consistent snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/work/readiness_batch.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::store::work {

struct WorkListing {
  std::optional<std::string> branch_id;
  std::vector<ListedReadiness> ready;
  std::vector<ListedReadiness> blocked;
  uint64_t project_revision = 0;
  int64_t evaluated_at = 0;
  // The project's active edges as the listing read them, for the readers of the same read that need
  // them too (the organization diagnosis, the runtime audit); none in a listing made by hand.
  std::shared_ptr<const ProjectEdges> edges;
};

// The project's active work items of active sources, by external key.
core::Result<std::vector<projection::ProjectedWorkItem>> list_work_items(opening::StoreHandle& store,
                                                                         const std::string& project_id);

core::Result<WorkReadiness> evaluate_work_readiness(opening::StoreHandle& store,
                                                    const std::string& project_id, const std::string& key,
                                                    const std::optional<std::string>& branch_id, int64_t now);

// Every work item that is neither archived, completed nor cancelled, each list
// ordered by priority, score and key.
core::Result<WorkListing> list_work_items_with_readiness(opening::StoreHandle& store,
                                                         const std::string& project_id,
                                                         const std::optional<std::string>& branch_id,
                                                         int64_t now);
// The same over `items`, the project's work items as list_work_items gave them
// in this read, so that a caller that lists them anyway does not read them twice:
// the listing's entries refer to them, and keep them.
core::Result<WorkListing> list_work_items_with_readiness(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id,
    int64_t now, std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items);

}  // namespace kiv::store::work

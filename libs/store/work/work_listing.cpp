/*
 * Answers which work items a project has and which of them can be taken. Each evaluation opens a
 * deferred read transaction, validates the request, judges, and commits, so the revision it
 * reports belongs to the rows it judged. The single evaluation loads one item's graph and claims,
 * while the listing loads one snapshot for all items and splits the open ones into ready and
 * blocked. Both public listing overloads run the same evaluation and differ in who supplies the
 * items.
 */
#include "store/work/work_listing.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cross_check.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/transaction.hpp"
#include "store/work/readiness_batch.hpp"

namespace kiv::store::work {

// The project lookup runs for its error alone: if it fails, that error is returned and the item
// query does not run. Unlike the evaluating functions, this one opens no transaction of its own.
core::Result<std::vector<projection::ProjectedWorkItem>> list_work_items(opening::StoreHandle& store,
                                                                         const std::string& project_id) {
  KIV_TRY(sources::find_project_by_id(store.connection, project_id));
  return projection::query_projected_work_items(store.connection, project_id);
}

core::Result<WorkReadiness> evaluate_work_readiness(opening::StoreHandle& store,
                                                    const std::string& project_id, const std::string& key,
                                                    const std::optional<std::string>& branch_id,
                                                    int64_t now) {
  KIV_TRY_ASSIGN(sqlite::Transaction read,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  // The revision is read inside the transaction and before the item, so it describes the same
  // state as the graph and claims that follow.
  KIV_TRY_ASSIGN(uint64_t revision, validate_readiness_request(store.connection, project_id, branch_id, now));
  KIV_TRY_ASSIGN(WorkReadiness readiness,
                 collect_work_blockers(store.connection, project_id, key, branch_id, now, revision));
  KIV_TRY(read.commit());
  return readiness;
}

namespace {

// `items`: the listed work items, or none to read them inside the evaluation's own read.
core::Result<WorkListing> evaluate_listing(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id,
    int64_t now, std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items) {
  KIV_TRY_ASSIGN(sqlite::Transaction read,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(uint64_t revision, validate_readiness_request(store.connection, project_id, branch_id, now));
  // Reading the items after the transaction has begun keeps them consistent with the edges and
  // claims loaded next.
  if (!items) {
    KIV_TRY_ASSIGN(std::vector<projection::ProjectedWorkItem> read_items,
                   projection::query_projected_work_items(store.connection, project_id));
    // Shared ownership lets the entries of the finished listing go on referring to the items after
    // this function returns.
    items = std::make_shared<const std::vector<projection::ProjectedWorkItem>>(std::move(read_items));
  }
  // One read of the edges and claims for all items, not one graph query per item.
  KIV_TRY_ASSIGN(ReadinessSnapshot snapshot,
                 ReadinessSnapshot::load(store.connection, project_id, std::move(items), now));
  // Must be taken before the next statement, which gives up the snapshot by moving from it.
  std::shared_ptr<const ProjectEdges> edges = snapshot.project_edges();
  ReadinessSnapshot::OpenReadiness open = std::move(snapshot).evaluate_open(branch_id, revision);
  // The condition is a compile-time constant, so a build without cross checks pays nothing here.
  // With them, each listed item costs a further single evaluation, which has to run before the
  // commit to see the same rows and before the lists are moved into the listing.
  if constexpr (core::kCrossCheck) {
    // Each entry is what the single evaluation gives its item in the same read, and its counts and
    // blockers are those of its whole readiness.
    for (const std::vector<ListedReadiness>* list : {&open.ready, &open.blocked}) {
      for (const ListedReadiness& entry : *list) {
        const std::string& key = entry.item().record.meta.external_key;
        core::Result<WorkReadiness> single =
            collect_work_blockers(store.connection, project_id, key, branch_id, now, revision);
        core::Result<WorkReadiness> whole = entry.readiness();
        // The single evaluation reads the source references of the item's graph, which the listing
        // decodes only to build that graph: one that cannot be read fails both alike.
        if (!single && !whole && single.error().kind == whole.error().kind) continue;
        if (!single)
          core::cross_check_failed("batch readiness", fmt::format("{}: the single evaluation fails: {}", key,
                                                                  single.error().display()));
        if (!whole)
          core::cross_check_failed(
              "batch readiness", fmt::format("{}: the listed graph fails: {}", key, whole.error().display()));
        if (std::optional<std::string> differs = readiness_difference(*whole, *single))
          core::cross_check_failed("batch readiness", fmt::format("{}: {} differs", key, *differs));
        // The counts are rebuilt from the single evaluation's blockers, not from the entry's own,
        // so that an error in the batched counting cannot confirm itself.
        BlockerCounts counted;
        for (const WorkBlocker& blocker : single->blockers) counted.add(blocker.code);
        if (counted != entry.blocker_counts || entry.ready != single->ready)
          core::cross_check_failed("batch readiness", fmt::format("{}: the blocker counts differ", key));
        if (entry.blockers() != single->blockers)
          core::cross_check_failed("batch readiness", fmt::format("{}: the listed blockers differ", key));
      }
    }
  }
  WorkListing listing{.branch_id = branch_id,
                      .ready = std::move(open.ready),
                      .blocked = std::move(open.blocked),
                      .project_revision = revision,
                      .evaluated_at = now,
                      .edges = std::move(edges)};
  // If the commit fails, its error is returned and the finished listing is dropped.
  KIV_TRY(read.commit());
  return listing;
}

}  // namespace

core::Result<WorkListing> list_work_items_with_readiness(opening::StoreHandle& store,
                                                         const std::string& project_id,
                                                         const std::optional<std::string>& branch_id,
                                                         int64_t now) {
  // The null pointer asks the evaluation to read the items itself, inside its transaction.
  return evaluate_listing(store, project_id, branch_id, now, nullptr);
}

// The items are used as given and are not compared with the tables. Items from an earlier read
// would be judged against the edges and claims of this one and reported under its revision, so the
// caller must have listed them in the same read.
core::Result<WorkListing> list_work_items_with_readiness(
    opening::StoreHandle& store, const std::string& project_id, const std::optional<std::string>& branch_id,
    int64_t now, std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items) {
  return evaluate_listing(store, project_id, branch_id, now, std::move(items));
}

}  // namespace kiv::store::work

/*
 * Decides whether a work item can be taken and words each reason why not. The single evaluation
 * loads the item, its dependency graph and its live claims, then hands them to the judgement,
 * which does no reading and gathers the blockers from small functions, one for each kind of
 * obstacle. An ordered set removes duplicates and fixes the order, and an item is ready exactly
 * when that set is empty. The request is validated separately and beforehand, which also yields
 * the revision passed to the graph load. The sort keys at the end order readiness lists.
 */
#include "store/work/work_readiness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/text.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/session_record.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::work::WorkBlocker, .min_elements = 3,
                  .fields = {field<&R::code>(), field<&R::work_item_key>(), field<&R::detail>()});

}  // namespace kiv::core::codec

namespace kiv::store::work {

// Finds the code by binary search, so kBlockerCodes must stay sorted by bytes. The result is a
// position in that table, and inserting a code shifts the index of those after it. A code outside
// the table ends the process, so a new blocker code has to be added there too.
size_t blocker_code_index(std::string_view code) {
  const auto* found = std::lower_bound(kBlockerCodes.begin(), kBlockerCodes.end(), code);
  if (found == kBlockerCodes.end() || *found != code) {
    // A string_view need not end in a null byte, so the length is passed along with the pointer.
    std::fprintf(stderr, "kiv: blocker code %.*s is not in the table of codes\n",
                 static_cast<int>(code.size()), code.data());
    std::abort();
  }
  return static_cast<size_t>(found - kBlockerCodes.begin());
}

std::string_view freshness_word(core::SourceFreshness freshness) {
  switch (freshness) {
    case core::SourceFreshness::Fresh:
      return "Fresh";
    case core::SourceFreshness::Stale:
      return "Stale";
    case core::SourceFreshness::Unavailable:
      return "Unavailable";
  }
  // Reached when the value matches no enumerator. Leaving out a default case lets compilers warn
  // when a new enumerator has no word yet.
  return "Unavailable";
}

core::Result<uint64_t> validate_readiness_request(sqlite::Connection& connection,
                                                  const std::string& project_id,
                                                  const std::optional<std::string>& branch_id, int64_t now) {
  // Checked before any query; a time of 0 is accepted.
  if (now < 0) return core::fail(core::Error::invalid_input("evaluation time cannot be negative"));
  KIV_TRY_ASSIGN(std::optional<uint64_t> revision,
                 connection.query_optional_value<uint64_t>(
                     "SELECT project_revision FROM projects WHERE id=?1", project_id));
  // Tests whether a row was found, not its value, so a project at revision 0 passes.
  if (!revision) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  KIV_TRY(records::require_active_branch(connection, project_id, branch_id));
  return *revision;
}

void blocker_message(BlockerSet& set, std::string code, std::string work_item_key, std::string detail) {
  set.insert(WorkBlocker{std::move(code), std::move(work_item_key), std::move(detail)});
}

core::Result<WorkReadiness> collect_work_blockers(sqlite::Connection& connection,
                                                  const std::string& project_id, const std::string& key,
                                                  const std::optional<std::string>& branch_id, int64_t now,
                                                  uint64_t read_revision) {
  // The item comes first because an absent one ends the evaluation with an error, and because its
  // stored id, not the external key, selects the claims below.
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem item,
                 projection::find_projected_work_item(connection, project_id, key));
  KIV_TRY_ASSIGN(DependencyGraph graph,
                 load_dependency_graph(connection, project_id, key, true, read_revision, false));
  // Built once, on the first call, which works because the text holds no request values: project,
  // item and time are bound as ?1, ?2 and ?3. The ordering by id is what gives active_claims its
  // order.
  static const std::string kClaims =
      fmt::format("SELECT {} FROM claims WHERE project_id=?1 AND work_item_id=?2 AND {} ORDER BY id",
                  records::work_item_claim_row().select_list(), records::live_claim_condition("?3"));
  KIV_TRY_ASSIGN(sqlite::Statement claim_rows,
                 connection.query(kClaims, project_id, item.record.meta.id, now));
  KIV_TRY_ASSIGN(std::vector<records::ClaimRecord> claims,
                 records::read_work_item_claims(claim_rows, project_id, item.record.meta.id));
  return judge_work_readiness(branch_id, std::move(item), std::move(graph), std::move(claims), now);
}

// The checks are independent, so one item can raise several blockers at once. Planned and Ready
// pass the status check; an item whose source writes its status as "done", read as Completed,
// raises status_not_selectable with the detail "source status is done".
void own_work_blockers(std::vector<WorkBlocker>& out, const projection::ProjectedWorkItem& item) {
  const std::string& key = item.record.meta.external_key;
  const core::WorkItem& work = item.record;
  using core::WorkStatus;
  if (work.status != WorkStatus::Planned && work.status != WorkStatus::Ready) {
    out.push_back({work.status == WorkStatus::Unknown ? "unknown_status" : "status_not_selectable", key,
                   fmt::format("source status is {}", work.raw_status)});
  }
  if (work.archived)
    out.push_back({"work_archived", key, "Restore this source record before selecting it for execution"});
  // A blocker text that is present but blank does not count as an obstacle.
  if (work.blocker && !core::text::is_blank(*work.blocker))
    out.push_back({"active_blocker", key, *work.blocker});
  if (auto stale = stale_item_blocker(item)) out.push_back(std::move(*stale));
}

std::optional<WorkBlocker> stale_item_blocker(const projection::ProjectedWorkItem& item) {
  if (item.source->freshness == core::SourceFreshness::Fresh) return std::nullopt;
  return WorkBlocker{"source_not_fresh", item.record.meta.external_key,
                     fmt::format("source {} is {}", item.source->id, freshness_word(item.source->freshness))};
}

// The blocker is filed under the dependent item's key, since that end declared the edge. Its
// detail begins with "dependency source", so it stays distinct in the set from the item's own
// stale source blocker.
std::optional<WorkBlocker> stale_edge_blocker(const records::Source& source, const std::string& from_key) {
  if (source.freshness == core::SourceFreshness::Fresh) return std::nullopt;
  return WorkBlocker{"source_not_fresh", from_key,
                     fmt::format("dependency source {} is {}", source.id, freshness_word(source.freshness))};
}

// The key is that of the absent dependency, not of the item that requires it.
WorkBlocker missing_dependency_blocker(const std::string& key) {
  return {"missing_dependency", key, "required dependency is absent from active source projections"};
}

WorkBlocker dependency_cycle_blocker(const std::string& key) {
  return {"dependency_cycle", key, "required dependency participates in a cycle"};
}

std::optional<WorkBlocker> unfinished_dependency_blocker(const projection::ProjectedWorkItem& node) {
  using core::WorkStatus;
  // Being completed is not enough: an archived dependency still blocks, with the code
  // dependency_not_completed if its status is Completed.
  if (node.record.status == WorkStatus::Completed && !node.record.archived) return std::nullopt;
  return WorkBlocker{
      node.record.status == WorkStatus::Unknown ? "unknown_status" : "dependency_not_completed",
      node.record.meta.external_key,
      fmt::format("required dependency has source status {}", node.record.raw_status)};
}

WorkBlocker claim_blocker(const std::string& key, const records::ClaimRecord& claim) {
  return {"active_claim", key, fmt::format("claimed by {} in session {}", claim.agent_id, claim.session_id)};
}

// Raises blockers part by part and leaves order and duplicates to the set, so the sequence of the
// loops does not affect the result. Missing and cyclic dependencies become blockers here, not
// errors.
WorkReadiness judge_work_readiness(const std::optional<std::string>& branch_id,
                                   projection::ProjectedWorkItem item, DependencyGraph graph,
                                   std::vector<records::ClaimRecord> claims, int64_t now) {
  std::vector<WorkBlocker> raised;
  own_work_blockers(raised, item);
  for (const auto& node : graph.nodes)
    if (auto stale = stale_item_blocker(node)) raised.push_back(std::move(*stale));
  for (const auto& edge : graph.edges)
    if (auto stale = stale_edge_blocker(*edge.source, edge.edge.from_key))
      raised.push_back(std::move(*stale));
  for (const auto& missing : graph.missing_keys) raised.push_back(missing_dependency_blocker(missing));
  for (const auto& cycle : graph.cycle_keys) raised.push_back(dependency_cycle_blocker(cycle));
  for (const auto& node : graph.nodes)
    if (auto unfinished = unfinished_dependency_blocker(node)) raised.push_back(std::move(*unfinished));
  // This reference points into item, so it must not be used after item is moved into the result
  // below.
  const std::string& key = item.record.meta.external_key;
  for (const auto& claim : claims) raised.push_back(claim_blocker(key, claim));

  // Equal blockers collapse here: two edges from key a declared by the same stale source raise the
  // same code, key and detail twice, and one is kept.
  BlockerSet set;
  for (WorkBlocker& blocker : raised)
    blocker_message(set, std::move(blocker.code), std::move(blocker.work_item_key),
                    std::move(blocker.detail));
  WorkReadiness readiness{.branch_id = branch_id,
                          .item = std::move(item),
                          .graph = std::move(graph),
                          .active_claims = std::move(claims),
                          .blockers = {set.begin(), set.end()},
                          .evaluated_at = now,
                          .ready = set.empty()};
  return readiness;
}

int64_t readiness_score_order(const core::WorkItem& item) {
  // Turned into an ascending key by flipping every bit (~s is -s - 1): unlike negation it has no
  // overflow, so the lowest score still sorts after the one above it. Unscored entries all take 0
  // (they sort after the scored ones).
  if (!item.score) return 0;
  // A score of 5 gives -6 and a score of 3 gives -4, so 5 sorts first. A score of -2 gives 1,
  // which is above the 0 of an unscored item; the flag that precedes this value in the sort key is
  // what keeps unscored items last.
  return ~*item.score;
}

// A missing priority becomes "~", which sorts after ASCII letters and digits, so such items follow
// those with an ordinary priority. With equal priorities, false sorts before true and puts scored
// items ahead, and the external key settles remaining ties.
ReadinessSortKey readiness_sort_key(const core::WorkItem& item) {
  // Scored entries first, the higher score first.
  return {item.priority.value_or("~"), !item.score.has_value(), readiness_score_order(item),
          item.meta.external_key};
}

// Delegates to the record's key so that a full readiness and a bare item sort alike.
ReadinessSortKey readiness_sort_key(const WorkReadiness& readiness) {
  return readiness_sort_key(readiness.item.record);
}

}  // namespace kiv::store::work

#include "store/work/readiness_batch.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "store/records/claim_record.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::work {

namespace {

// The same edges the single evaluation's dependency expressions admit with
// required-only set, in its edge order, each with the id of the source that
// declared it (whose row is read once, with the project's active sources).
const std::string& batch_required_edges_sql() {
  static const std::string sql = fmt::format(
      "SELECT s.id,{} FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
      "WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND e.from_kind='work_item' AND "
      "e.to_kind='work_item' AND e.relation='depends_on' AND e.required=1 ORDER BY e.from_key,e.to_key,e.id",
      work_edge_row().select_list("e"));
  return sql;
}

const std::string& batch_active_sources_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND active=1 ORDER BY id",
                  records::source_row().select_list());
  return sql;
}

const std::string& batch_live_claims_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM claims WHERE project_id=?1 AND status='active' AND released_at IS NULL AND "
      "(expires_at IS NULL OR expires_at>?2) ORDER BY work_item_id,id",
      records::claim_row().select_list());
  return sql;
}

// Whether a listing leaves the item out: archived, completed or cancelled work.
bool readiness_batch_is_closed(const core::WorkItem& work) {
  return work.archived || work.status == core::WorkStatus::Completed ||
         work.status == core::WorkStatus::Cancelled;
}

}  // namespace

core::Result<ReadinessSnapshot> ReadinessSnapshot::load(sqlite::Connection& connection,
                                                        const std::string& project_id,
                                                        std::vector<projection::ProjectedWorkItem> items,
                                                        int64_t now) {
  ReadinessSnapshot snap;
  snap.now_ = now;
  snap.items_ = std::make_shared<std::vector<projection::ProjectedWorkItem>>(std::move(items));
  const std::vector<projection::ProjectedWorkItem>& all = *snap.items_;
  // Every edge of one source shares that source's record.
  std::vector<std::shared_ptr<const records::Source>> sources;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(batch_active_sources_sql(), project_id));
    KIV_TRY_ASSIGN(std::vector<records::Source> read, records::source_row().read_all(rows));
    sources.reserve(read.size());
    for (records::Source& source : read)
      sources.push_back(std::make_shared<const records::Source>(std::move(source)));
  }
  std::unordered_map<std::string_view, uint32_t> source_index;
  for (uint32_t i = 0; i < sources.size(); ++i) source_index.emplace(sources[i]->id, i);
  std::vector<DependencyEdge> edges;
  {
    // Room for every edge first: a growing vector would move each large edge several times, and
    // memory first touched is what a fresh process pays for most. The count searches an index only.
    KIV_TRY_ASSIGN(
        int64_t at_most,
        connection.query_value<int64_t>(
            "SELECT count(*) FROM edges WHERE project_id=?1 AND from_kind='work_item'", project_id));
    edges.reserve(static_cast<size_t>(at_most));
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(batch_required_edges_sql(), project_id));
    // The edges of one ledger mostly carry one source reference text: it is decoded when it differs
    // from the previous row's, which gives the same reference (or the same error) as decoding it anew.
    const int ref_column = 1 + static_cast<int>(work_edge_head_row().size());
    std::string ref_text;
    std::optional<core::SourceRef> ref;
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      KIV_TRY_ASSIGN(std::string source_id, rows.get<std::string>(0));
      KIV_TRY_ASSIGN(WorkEdge edge, work_edge_head_row().read(rows, 1));
      if (!ref || rows.column_type(ref_column) != SQLITE_TEXT ||
          rows.column_text_view(ref_column) != ref_text) {
        ref.reset();
        KIV_TRY_ASSIGN(core::SourceRef decoded,
                       (sqlite::ColumnCodec<core::SourceRef, sqlite::JsonText>::read(rows, ref_column)));
        ref_text = rows.column_text_view(ref_column);
        ref = std::move(decoded);
      }
      edge.source_ref = *ref;
      // The join admits only active sources of the project, all of which were read above.
      auto source = source_index.find(source_id);
      if (source == source_index.end())
        return core::fail(core::Error::storage(fmt::format("edge {} names an unread source", edge.id)));
      edges.push_back(DependencyEdge{sources[source->second], std::move(edge)});
    }
  }
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(batch_live_claims_sql(), project_id, now));
    KIV_TRY_ASSIGN(std::vector<records::ClaimRecord> claims, records::claim_row().read_all(rows));
    for (records::ClaimRecord& claim : claims) snap.claims_[claim.work_item_id].push_back(std::move(claim));
  }

  {
    // Sorted as views, so each distinct key is copied once; edges come by from_key, so a run of
    // one key's edges adds it once.
    std::vector<std::string_view> keys;
    keys.reserve(all.size() + 2 * edges.size());
    for (const auto& item : all) keys.push_back(item.record.meta.external_key);
    for (size_t e = 0; e < edges.size(); ++e) {
      if (e == 0 || edges[e].edge.from_key != edges[e - 1].edge.from_key)
        keys.push_back(edges[e].edge.from_key);
      keys.push_back(edges[e].edge.to_key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    snap.keys_.assign(keys.begin(), keys.end());
  }
  const size_t n = snap.keys_.size();
  snap.index_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) snap.index_.emplace(snap.keys_[i], i);

  // External keys are unique within a project, so each key names at most one item.
  snap.item_of_.assign(n, kNoItem);
  snap.key_of_.resize(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) {
    snap.key_of_[i] = snap.index_.at(all[i].record.meta.external_key);
    snap.item_of_[snap.key_of_[i]] = i;
  }

  // Edges come sorted by from_key, so each key's edges are one run, and within
  // it by to_key, so equal targets are adjacent.
  snap.adj_.resize(n);
  snap.edges_from_.resize(n);
  std::vector<bool>& targeted = snap.targeted_;
  targeted.assign(n, false);
  for (uint32_t e = 0; e < edges.size();) {
    const uint32_t from = snap.index_.at(edges[e].edge.from_key);
    Range& range = snap.edges_from_[from];
    range.begin = e;
    for (; e < edges.size() && edges[e].edge.from_key == snap.keys_[from]; ++e) {
      const uint32_t to = snap.index_.at(edges[e].edge.to_key);
      targeted[to] = true;
      if (snap.adj_[from].empty() || snap.adj_[from].back() != to) snap.adj_[from].push_back(to);
    }
    range.end = e;
  }
  snap.on_cycle_ = keys_on_cycles(snap.adj_);

  snap.raised_.resize(n);
  snap.unfinished_.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::vector<WorkBlocker>& raised = snap.raised_[k];
    if (snap.item_of_[k] == kNoItem) {
      raised.push_back(missing_dependency_blocker(snap.keys_[k]));
    } else {
      const projection::ProjectedWorkItem& node = snap.item_at(k);
      if (auto stale = stale_item_blocker(node)) raised.push_back(std::move(*stale));
      snap.unfinished_[k] = unfinished_dependency_blocker(node);
    }
    if (snap.on_cycle_[k]) raised.push_back(dependency_cycle_blocker(snap.keys_[k]));
    for (uint32_t e = snap.edges_from_[k].begin; e < snap.edges_from_[k].end; ++e) {
      if (auto stale = stale_edge_blocker(*edges[e].source, snap.keys_[k]))
        raised.push_back(std::move(*stale));
    }
  }
  snap.edges_ = std::make_shared<const std::vector<DependencyEdge>>(std::move(edges));
  snap.seen_.assign(n, 0);
  return snap;
}

const projection::ProjectedWorkItem& ReadinessSnapshot::item_at(uint32_t key) const {
  return (*items_)[item_of_[key]];
}

WorkReadiness ReadinessSnapshot::judge(uint32_t root, const std::optional<std::string>& branch_id,
                                       uint64_t read_revision) {
  // Every key reachable from the root, the root included: a walk as long as the graph it returns.
  ++walk_;
  std::vector<uint32_t> reachable{root};
  seen_[root] = walk_;
  for (size_t i = 0; i < reachable.size(); ++i) {
    for (uint32_t next : adj_[reachable[i]]) {
      if (seen_[next] == walk_) continue;
      seen_[next] = walk_;
      reachable.push_back(next);
    }
  }
  std::sort(reachable.begin(), reachable.end());

  const projection::ProjectedWorkItem& item = item_at(root);
  WorkReadiness out{.branch_id = branch_id, .evaluated_at = now_};
  if (auto held = claims_.find(item.record.meta.id); held != claims_.end()) out.active_claims = held->second;

  std::vector<WorkBlocker> raised;
  own_work_blockers(raised, item);
  for (const records::ClaimRecord& claim : out.active_claims)
    raised.push_back(claim_blocker(item.record.meta.external_key, claim));

  size_t edge_count = 0;
  for (uint32_t k : reachable) edge_count += edges_from_[k].end - edges_from_[k].begin;
  std::vector<uint32_t> node_at;
  std::vector<uint32_t> edge_at;
  node_at.reserve(reachable.size() - 1);
  edge_at.reserve(edge_count);
  DependencyGraph& graph = out.graph;
  graph.root_key = keys_[root];
  graph.read_revision = read_revision;
  graph.required_only = true;
  for (uint32_t k : reachable) {
    raised.insert(raised.end(), raised_[k].begin(), raised_[k].end());
    if (on_cycle_[k]) graph.cycle_keys.push_back(keys_[k]);
    for (uint32_t e = edges_from_[k].begin; e < edges_from_[k].end; ++e) edge_at.push_back(e);
    if (k == root) continue;
    if (item_of_[k] == kNoItem) {
      graph.missing_keys.push_back(keys_[k]);
    } else {
      node_at.push_back(item_of_[k]);
      if (unfinished_[k]) raised.push_back(*unfinished_[k]);
    }
  }
  graph.nodes = PooledList<projection::ProjectedWorkItem>(items_, std::move(node_at));
  graph.edges = PooledList<DependencyEdge>(edges_, std::move(edge_at));

  // The set order of BlockerSet, exact duplicates dropped.
  std::sort(raised.begin(), raised.end(), BlockerOrder{});
  raised.erase(std::unique(raised.begin(), raised.end()), raised.end());
  out.blockers = std::move(raised);
  out.ready = out.blockers.empty();
  return out;
}

core::Result<WorkReadiness> ReadinessSnapshot::evaluate(const std::string& key,
                                                        const std::optional<std::string>& branch_id,
                                                        uint64_t read_revision) {
  auto found = index_.find(key);
  if (found == index_.end() || item_of_[found->second] == kNoItem)
    return core::fail(core::Error::not_found(fmt::format("WorkItem {}", key)));
  WorkReadiness readiness = judge(found->second, branch_id, read_revision);
  readiness.item = item_at(found->second);
  return readiness;
}

ReadinessSnapshot::OpenReadiness ReadinessSnapshot::evaluate_open(const std::optional<std::string>& branch_id,
                                                                  uint64_t read_revision) && {
  // The order depends on the items alone, so it is settled before any entry
  // is built and each entry is put in its place once.
  std::vector<std::pair<ReadinessSortKey, uint32_t>> order;
  std::vector<projection::ProjectedWorkItem>& all = *items_;
  order.reserve(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) {
    const core::WorkItem& work = all[i].record;
    if (!readiness_batch_is_closed(work)) order.emplace_back(readiness_sort_key(work), i);
  }
  // Equal keys fall back on the item order, as a stable sort keeps it.
  std::sort(order.begin(), order.end());
  OpenReadiness out;
  // Only what is written is touched, so reserving room for every entry in both lists costs no more.
  out.ready.reserve(order.size());
  out.blocked.reserve(order.size());
  for (const auto& [sort_key, i] : order) {
    WorkReadiness readiness = judge(key_of_[i], branch_id, read_revision);
    // Judging reads only items that edges point to, so an item no edge points to is read for the last
    // time here.
    if (targeted_[key_of_[i]])
      readiness.item = all[i];
    else
      readiness.item = std::move(all[i]);
    (readiness.ready ? out.ready : out.blocked).push_back(std::move(readiness));
  }
  return out;
}

}  // namespace kiv::store::work

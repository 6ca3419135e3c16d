#include "store/work/readiness_batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/hash_index.hpp"
#include "core/ulid.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/row_provenance.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::work {

namespace {

// The same edges the single evaluation's dependency expressions admit with
// required-only set, each with the id of the source that declared it. The
// source test (active, of the project) is made against the active sources read
// with them, and the edge order (by from_key, to_key, id) is made over key
// indices: both cost less than a join and a sort by strings in SQL.
//
// Two texts of that statement read the same rows. The scan reads the table once, page by page, in
// row order; through the edge_from index each row costs a seek into the table, which dominated the
// read. The indexed one gives the rows by from_key and serves only to name the failure a broken
// row causes as the indexed read has always named it: which row fails first depends on the order.
const std::string& batch_required_edges_sql(bool scan) {
  auto text = [](std::string_view table) {
    return fmt::format("SELECT e.source_id,{} FROM {} WHERE {}", work_edge_row().select_list("e"), table,
                       dependency_edge_rule("1"));
  };
  static const std::string scanned = text("edges e NOT INDEXED");
  static const std::string indexed = text("edges e");
  return scan ? scanned : indexed;
}

const std::string& batch_active_sources_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND active=1 ORDER BY id",
                  records::source_row().select_list());
  return sql;
}

const std::string& batch_live_claims_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM claims WHERE project_id=?1 AND {} ORDER BY work_item_id,id",
                  records::claim_row().select_list(), records::live_claim_condition("?2"));
  return sql;
}

// Whether a listing leaves the item out: archived, completed or cancelled work.
bool readiness_batch_is_closed(const core::WorkItem& work) {
  return work.archived || work.status == core::WorkStatus::Completed ||
         work.status == core::WorkStatus::Cancelled;
}

// The columns work_edge_head_row reads (from column 1) into `out`, when each
// holds what that reader accepts; false, with `out` untouched, otherwise, and
// the checked reader then says what is wrong.
bool readiness_edge_head(const sqlite::Statement& row, WorkEdgeHead& out) {
  const std::optional<std::string_view> id = row.text_cell(1);
  const std::optional<std::string_view> from = row.text_cell(2);
  const std::optional<std::string_view> to = row.text_cell(3);
  const std::optional<int64_t> flag = row.integer_cell(4);
  const std::optional<int64_t> version = row.integer_cell(5);
  if (!id || !from || !to || !flag || !version) return false;
  if ((*flag != 0 && *flag != 1) || *version < 0) return false;
  if (!core::ulid::is_valid(*id)) return false;
  out.id = *id;
  out.from_key = *from;
  out.to_key = *to;
  out.required = *flag == 1;
  out.revision = static_cast<uint64_t>(*version);
  return true;
}

// The rows of `sql` (one of the texts above) whose source is active, appended to `edges` in row order.
core::Status readiness_read_edges(sqlite::Connection& connection, const std::string& sql,
                                  const std::string& project_id,
                                  const std::vector<std::shared_ptr<const records::Source>>& sources,
                                  const std::unordered_map<std::string_view, uint32_t>& source_index,
                                  std::vector<DependencyEdge>& edges) {
  constexpr uint32_t kNoSource = UINT32_MAX;
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(sql, project_id));
  // The edges of one ledger mostly carry one source reference text: it is decoded when it differs
  // from the previous row's, which gives the same reference (or the same error) as decoding it anew,
  // and the edges that carry it share that one copy. Their source ids repeat the same way.
  const int ref_column = 1 + static_cast<int>(work_edge_head_row().size());
  std::string ref_text;
  std::shared_ptr<const core::SourceRef> ref;
  std::string source_text;
  uint32_t source_at = kNoSource;
  bool source_known = false;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    // Edges of sources that are not active do not count.
    const std::optional<std::string_view> source_id = rows.text_cell(0);
    if (!source_id) continue;
    if (!source_known || *source_id != source_text) {
      auto source = source_index.find(*source_id);
      source_at = source == source_index.end() ? kNoSource : source->second;
      source_text = *source_id;
      source_known = true;
    }
    if (source_at == kNoSource) continue;

    // Filled in place; a failure below fails the whole load, edge and all.
    DependencyEdge& edge = edges.emplace_back();
    edge.source = sources[source_at];
    // The checked reader gives the error a single read of the row gives.
    if (!readiness_edge_head(rows, edge.edge)) {
      KIV_TRY_ASSIGN(edge.edge, work_edge_head_row().read(rows, 1));
    }
    const std::optional<std::string_view> ref_cell = rows.text_cell(ref_column);
    if (!ref || !ref_cell || *ref_cell != ref_text) {
      ref.reset();
      KIV_TRY_ASSIGN(core::SourceRef decoded,
                     (sqlite::ColumnCodec<core::SourceRef, sqlite::JsonText>::read(rows, ref_column)));
      // The text names its source, so the edges that share it share their source too.
      records::compose_provenance(decoded, *edge.source);
      ref_text = rows.column_text_view(ref_column);
      ref = std::make_shared<const core::SourceRef>(std::move(decoded));
    }
    edge.source_ref = ref;
  }
  return {};
}

// The rows of the project's edges that `batch_required_edges_sql` selects and whose source is
// active, in row order, into the pools: each edge with its source, its reference left as its text.
void readiness_take_edges(const ProjectEdges& project_edges,
                          const std::vector<std::shared_ptr<const records::Source>>& sources,
                          const std::unordered_map<std::string_view, uint32_t>& source_index,
                          std::vector<DependencyEdge>& edges, std::vector<std::string_view>& texts) {
  constexpr uint32_t kNoSource = UINT32_MAX;
  std::string_view source_text;
  uint32_t source_at = kNoSource;
  bool source_known = false;
  std::vector<uint32_t> taken;
  for (size_t i = 0; i < project_edges.size(); ++i) {
    const ProjectEdges::Row row = project_edges.row(i);
    if (!ProjectEdges::is_required_dependency(row)) continue;
    if (!source_known || row.source_id != source_text) {
      auto source = source_index.find(row.source_id);
      source_at = source == source_index.end() ? kNoSource : source->second;
      source_text = row.source_id;
      source_known = true;
    }
    if (source_at == kNoSource) continue;
    taken.push_back(static_cast<uint32_t>(i));
    taken.push_back(source_at);
  }
  // Room for exactly the edges taken: a growing vector would move each large edge several times.
  edges.reserve(taken.size() / 2);
  texts.reserve(taken.size() / 2);
  for (size_t t = 0; t < taken.size(); t += 2) {
    const ProjectEdges::Row row = project_edges.row(taken[t]);
    DependencyEdge& edge = edges.emplace_back();
    edge.source = sources[taken[t + 1]];
    edge.edge = WorkEdgeHead{.id = std::string(row.id),
                             .from_key = std::string(row.from_key),
                             .to_key = std::string(row.to_key),
                             .required = row.required,
                             .revision = row.revision};
    texts.push_back(row.source_ref);
  }
}

// Numbers each distinct key text in the order it is first met. The texts are
// copied side by side as they are first met: the texts given lie far apart (in
// items and edges), and a probe that compared against them would wait on memory.
class ReadinessKeyNumbers {
 public:
  ReadinessKeyNumbers(size_t expected, size_t text_size) : index_(expected) {
    spans_.reserve(expected);
    text_.reserve(text_size);
  }

  uint32_t number(std::string_view key) {
    auto [number, added] = index_.insert(key, [this](uint32_t n) { return text(n); });
    if (added) {
      spans_.push_back({text_.size(), key.size()});
      text_.append(key);
    }
    return number;
  }

  size_t size() const { return spans_.size(); }
  // The key numbered `number`; valid until the next key is added.
  std::string_view text(uint32_t number) const {
    return {text_.data() + spans_[number].first, spans_[number].second};
  }

 private:
  core::HashIndex index_;
  std::vector<std::pair<size_t, size_t>> spans_;  // per number: offset and size in text_
  std::string text_;
};

// An open item's place in a listing: readiness_sort_key with the priority
// text and the external key as ranks, then the item's index.
struct ReadinessOpenOrder {
  uint32_t priority = 0;
  bool unscored = false;
  int64_t score = 0;
  uint32_t key = 0;
  uint32_t item = 0;
  bool operator<(const ReadinessOpenOrder& other) const {
    return std::tie(priority, unscored, score, key, item) <
           std::tie(other.priority, other.unscored, other.score, other.key, other.item);
  }
};

bool same_projected_item(const projection::ProjectedWorkItem& a, const projection::ProjectedWorkItem& b) {
  return a.record == b.record && *a.source == *b.source && a.project_revision == b.project_revision;
}

}  // namespace

std::optional<std::string> readiness_difference(const WorkReadiness& batched, const WorkReadiness& single) {
  const DependencyGraph& a = batched.graph;
  const DependencyGraph& b = single.graph;
  if (batched.branch_id != single.branch_id) return "the branch";
  if (!same_projected_item(batched.item, single.item)) return "the item";
  if (a.root_key != b.root_key) return "the graph's root";
  if (a.nodes.size() != b.nodes.size()) return "the graph's node count";
  for (size_t i = 0; i < a.nodes.size(); ++i)
    if (!same_projected_item(a.nodes[i], b.nodes[i])) return fmt::format("graph node {}", i);
  if (a.edges.size() != b.edges.size()) return "the graph's edge count";
  for (size_t i = 0; i < a.edges.size(); ++i) {
    const DependencyEdge& x = a.edges[i];
    const DependencyEdge& y = b.edges[i];
    if (!(x.edge == y.edge) || !(*x.source == *y.source) || !(*x.source_ref == *y.source_ref))
      return fmt::format("graph edge {}", i);
  }
  if (a.missing_keys != b.missing_keys) return "the missing keys";
  if (a.cycle_keys != b.cycle_keys) return "the cycle keys";
  if (a.read_revision != b.read_revision || a.required_only != b.required_only) return "the graph's read";
  if (batched.active_claims != single.active_claims) return "the live claims";
  if (batched.blockers != single.blockers) return "the blockers";
  if (batched.evaluated_at != single.evaluated_at || batched.ready != single.ready) return "the verdict";
  return std::nullopt;
}

core::Result<ReadinessSnapshot> ReadinessSnapshot::load(
    sqlite::Connection& connection, const std::string& project_id,
    std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> items, int64_t now,
    std::shared_ptr<const ProjectEdges> project_edges) {
  if (!project_edges) {
    KIV_TRY_ASSIGN(project_edges, ProjectEdges::read(connection, project_id));
  }
  ReadinessSnapshot snap;
  snap.project_edges_ = project_edges;
  snap.now_ = now;
  snap.pools_ = std::make_shared<Pools>();
  snap.pools_->items = std::move(items);
  const std::vector<projection::ProjectedWorkItem>& all = *snap.pools_->items;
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

  std::vector<DependencyEdge>& edges = snap.pools_->edges;
  if (project_edges->regular()) {
    snap.pools_->texts = project_edges;
    readiness_take_edges(*project_edges, sources, source_index, edges, snap.pools_->reference_texts);
    if constexpr (core::kCrossCheck) {
      // The edges taken are those the readiness's own query reads, with the references it decodes.
      // A reference that query cannot decode fails only the graphs that show it here.
      std::vector<DependencyEdge> twin;
      if (readiness_read_edges(connection, batch_required_edges_sql(true), project_id, sources, source_index,
                               twin)) {
        const std::vector<std::string_view>& texts = snap.pools_->reference_texts;
        bool same = edges.size() == twin.size();
        for (size_t e = 0; same && e < edges.size(); ++e) {
          core::Result<core::SourceRef> decoded = core::codec::read_text<core::SourceRef>(texts[e]);
          if (decoded) records::compose_provenance(*decoded, *edges[e].source);
          same = edges[e].edge == twin[e].edge && edges[e].source == twin[e].source && decoded &&
                 *decoded == *twin[e].source_ref;
        }
        if (!same)
          core::cross_check_failed("the readiness's edges",
                                   fmt::format("{} taken from the project's edges, {} read by its own query",
                                               edges.size(), twin.size()));
      }
    }
  } else {
    // Room for every edge first: a growing vector would move each large edge several times, and
    // memory first touched is what a fresh process pays for most. Room is only reserved, not
    // touched, so the bound may exceed what is read. Rows are never deleted, so the table's largest
    // row id bounds its count; it is one search, where a count reads a whole index. A bound beyond
    // kEdgeRoomLimit (a row id set by hand) reserves nothing, and the list grows as it is read.
    constexpr int64_t kEdgeRoomLimit = int64_t{1} << 22;
    KIV_TRY_ASSIGN(int64_t at_most,
                   connection.query_value<int64_t>("SELECT coalesce(max(rowid),0) FROM edges"));
    if (at_most > 0 && at_most <= kEdgeRoomLimit) edges.reserve(static_cast<size_t>(at_most));
    if (core::Status read = readiness_read_edges(connection, batch_required_edges_sql(true), project_id,
                                                 sources, source_index, edges);
        !read) {
      edges.clear();
      KIV_TRY(readiness_read_edges(connection, batch_required_edges_sql(false), project_id, sources,
                                   source_index, edges));
      return core::fail(std::move(read.error()));
    }
  }
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(batch_live_claims_sql(), project_id, now));
    KIV_TRY_ASSIGN(std::vector<records::ClaimRecord> claims, records::claim_row().read_all(rows));
    for (records::ClaimRecord& claim : claims) snap.claims_[claim.work_item_id].push_back(std::move(claim));
  }

  // Each distinct key gets a number as it is first met, the items' keys first.
  std::vector<uint32_t> from_of(edges.size());
  std::vector<uint32_t> to_of(edges.size());
  snap.key_of_.resize(all.size());
  // Room for keys of a usual length; the edges mostly name the items.
  ReadinessKeyNumbers numbers(all.size() + edges.size(), 16 * all.size() + 64);
  for (uint32_t i = 0; i < all.size(); ++i) snap.key_of_[i] = numbers.number(all[i].record.meta.external_key);
  const size_t item_keys = numbers.size();
  for (uint32_t e = 0; e < edges.size(); ++e) {
    // The rows come mostly grouped by from_key: the previous edge's number is tried first.
    const std::string& from = edges[e].edge.from_key;
    from_of[e] = e > 0 && from == edges[e - 1].edge.from_key ? from_of[e - 1] : numbers.number(from);
    to_of[e] = numbers.number(edges[e].edge.to_key);
  }
  std::vector<std::string_view> distinct(numbers.size());
  for (uint32_t k = 0; k < distinct.size(); ++k) distinct[k] = numbers.text(k);

  // Only the distinct keys are sorted, and the numbers are then mapped to their places in key order.
  // The items come by key as a rule: then only the keys that edges alone name are sorted and merged in.
  {
    std::vector<uint32_t> by_key(distinct.size());
    for (uint32_t k = 0; k < by_key.size(); ++k) by_key[k] = k;
    auto by_text = [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; };
    const auto items_end = by_key.begin() + static_cast<std::ptrdiff_t>(item_keys);
    if (std::is_sorted(by_key.begin(), items_end, by_text)) {
      std::sort(items_end, by_key.end(), by_text);
      std::inplace_merge(by_key.begin(), items_end, by_key.end(), by_text);
    } else {
      std::sort(by_key.begin(), by_key.end(), by_text);
    }
    std::vector<uint32_t> place(distinct.size());
    snap.keys_.reserve(distinct.size());
    for (uint32_t k = 0; k < by_key.size(); ++k) {
      place[by_key[k]] = k;
      snap.keys_.emplace_back(distinct[by_key[k]]);
    }
    for (uint32_t& k : snap.key_of_) k = place[k];
    for (uint32_t& k : from_of) k = place[k];
    for (uint32_t& k : to_of) k = place[k];
  }
  const size_t n = snap.keys_.size();

  // External keys are unique within a project, so each key names at most one item.
  snap.item_of_.assign(n, kNoItem);
  for (uint32_t i = 0; i < all.size(); ++i) snap.item_of_[snap.key_of_[i]] = i;

  // The edges by from_key, to_key, id: counted into one run per key, each run then sorted by
  // to_key and id, so that equal targets are adjacent.
  std::vector<uint32_t> run_start(n + 1, 0);
  for (uint32_t from : from_of) ++run_start[from + 1];
  for (size_t k = 0; k < n; ++k) run_start[k + 1] += run_start[k];
  std::vector<uint32_t>& order = snap.edge_order_;
  order.resize(edges.size());
  {
    std::vector<uint32_t> fill(run_start.begin(), run_start.end() - 1);
    for (uint32_t e = 0; e < edges.size(); ++e) order[fill[from_of[e]]++] = e;
  }
  for (size_t k = 0; k < n; ++k) {
    if (run_start[k + 1] - run_start[k] < 2) continue;
    std::sort(order.begin() + run_start[k], order.begin() + run_start[k + 1], [&](uint32_t a, uint32_t b) {
      if (to_of[a] != to_of[b]) return to_of[a] < to_of[b];
      return edges[a].edge.id < edges[b].edge.id;
    });
  }
  // Each key's distinct targets, one run after another in key order.
  snap.edges_from_.resize(n);
  snap.next_start_.resize(n + 1);
  snap.next_.reserve(edges.size());
  std::vector<bool>& targeted = snap.targeted_;
  targeted.assign(n, false);
  for (uint32_t from = 0; from < n; ++from) {
    snap.edges_from_[from] = Range{run_start[from], run_start[from + 1]};
    const auto first = static_cast<uint32_t>(snap.next_.size());
    snap.next_start_[from] = first;
    for (uint32_t e = run_start[from]; e < run_start[from + 1]; ++e) {
      const uint32_t to = to_of[order[e]];
      targeted[to] = true;
      if (snap.next_.size() == first || snap.next_.back() != to) snap.next_.push_back(to);
    }
  }
  snap.next_start_[n] = static_cast<uint32_t>(snap.next_.size());
  {
    KeyComponents components = key_components(snap.next_start_, snap.next_);
    snap.on_cycle_ = std::move(components.on_cycle);
    snap.component_ = std::move(components.component);
    snap.components_ = components.count;
  }

  snap.raised_.resize(n);
  snap.member_.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    std::vector<WorkBlocker>& raised = snap.raised_[k];
    std::optional<WorkBlocker> unfinished;
    if (snap.item_of_[k] == kNoItem) {
      raised.push_back(missing_dependency_blocker(snap.keys_[k]));
    } else {
      const projection::ProjectedWorkItem& node = snap.item_at(k);
      if (auto stale = stale_item_blocker(node)) raised.push_back(std::move(*stale));
      // Only a key some edge points to is ever another item's dependency.
      if (targeted[k]) unfinished = unfinished_dependency_blocker(node);
    }
    if (snap.on_cycle_[k]) raised.push_back(dependency_cycle_blocker(snap.keys_[k]));
    for (uint32_t e = snap.edges_from_[k].begin; e < snap.edges_from_[k].end; ++e) {
      if (auto stale = stale_edge_blocker(*edges[order[e]].source, snap.keys_[k]))
        raised.push_back(std::move(*stale));
    }
    // Only a key some edge points to is ever another graph's member.
    if (!targeted[k]) continue;
    std::vector<WorkBlocker>& member = snap.member_[k];
    member = raised;
    if (unfinished) member.push_back(std::move(*unfinished));
    std::sort(member.begin(), member.end(), BlockerOrder{});
    member.erase(std::unique(member.begin(), member.end()), member.end());
  }
  return snap;
}

const projection::ProjectedWorkItem& ReadinessSnapshot::item_at(uint32_t key) const {
  return (*pools_->items)[item_of_[key]];
}

const std::vector<records::ClaimRecord>& ReadinessSnapshot::claims_of(
    const projection::ProjectedWorkItem& item) const {
  static const std::vector<records::ClaimRecord> kNone;
  if (claims_.empty()) return kNone;
  auto held = claims_.find(item.record.meta.id);
  return held == claims_.end() ? kNone : held->second;
}

std::vector<uint32_t> ReadinessSnapshot::reachable_from(uint32_t root) const {
  std::vector<bool> seen(keys_.size(), false);
  std::vector<uint32_t> reachable{root};
  seen[root] = true;
  for (size_t i = 0; i < reachable.size(); ++i) {
    const uint32_t k = reachable[i];
    for (uint32_t t = next_start_[k]; t < next_start_[k + 1]; ++t) {
      const uint32_t next = next_[t];
      if (seen[next]) continue;
      seen[next] = true;
      reachable.push_back(next);
    }
  }
  std::sort(reachable.begin(), reachable.end());
  return reachable;
}

std::vector<WorkBlocker> ReadinessSnapshot::root_blockers(
    const projection::ProjectedWorkItem& item, uint32_t root,
    const std::vector<records::ClaimRecord>& claims) const {
  std::vector<WorkBlocker> raised;
  own_work_blockers(raised, item);
  for (const records::ClaimRecord& claim : claims)
    raised.push_back(claim_blocker(item.record.meta.external_key, claim));
  raised.insert(raised.end(), raised_[root].begin(), raised_[root].end());
  std::sort(raised.begin(), raised.end(), BlockerOrder{});
  raised.erase(std::unique(raised.begin(), raised.end()), raised.end());
  return raised;
}

std::vector<WorkBlocker> ReadinessSnapshot::blockers_of(
    const projection::ProjectedWorkItem& item, uint32_t root,
    const std::vector<records::ClaimRecord>& claims) const {
  std::vector<WorkBlocker> raised = root_blockers(item, root, claims);
  for (uint32_t k : reachable_from(root))
    if (k != root) raised.insert(raised.end(), member_[k].begin(), member_[k].end());
  // The set order of BlockerSet; each key's blockers are distinct and name it, so none repeats.
  std::sort(raised.begin(), raised.end(), BlockerOrder{});
  return raised;
}

core::Status ReadinessSnapshot::Pools::decode_references(std::span<const uint32_t> at) {
  if (reference_texts.empty()) return {};
  std::lock_guard<std::mutex> lock(decoding);
  for (uint32_t e : at) {
    if (edges[e].source_ref) continue;
    // Edges of one ledger read one after another that carry the same text share one copy of it.
    if (e > 0 && edges[e - 1].source_ref && reference_texts[e - 1] == reference_texts[e]) {
      edges[e].source_ref = edges[e - 1].source_ref;
      continue;
    }
    core::Result<core::SourceRef> read = core::codec::read_text<core::SourceRef>(reference_texts[e]);
    if (!read)
      return core::fail(sqlite::sqlite_error(
          fmt::format("edge {} source_ref_json: {}", edges[e].edge.id, read.error().display())));
    records::compose_provenance(*read, *edges[e].source);
    edges[e].source_ref = std::make_shared<const core::SourceRef>(std::move(*read));
  }
  return {};
}

core::Status ReadinessSnapshot::judge(const projection::ProjectedWorkItem& item, uint32_t root,
                                      const std::vector<records::ClaimRecord>& claims,
                                      const std::optional<std::string>& branch_id, uint64_t read_revision,
                                      WorkReadiness& out) const {
  // Every key reachable from the root, the root included: a walk as long as the graph it returns.
  const std::vector<uint32_t> reachable = reachable_from(root);
  out.branch_id = branch_id;
  out.evaluated_at = now_;
  out.active_claims = claims;
  std::vector<WorkBlocker> raised = root_blockers(item, root, claims);

  DependencyGraph& graph = out.graph;
  graph.root_key = keys_[root];
  graph.read_revision = read_revision;
  graph.required_only = true;
  // The positions of the graph's nodes, then of its edges, in one list the graph keeps with the
  // pools; a graph without either holds no reference to the pools.
  size_t node_count = 0;
  size_t edge_count = 0;
  for (uint32_t k : reachable) {
    edge_count += edges_from_[k].end - edges_from_[k].begin;
    if (k != root && item_of_[k] != kNoItem) ++node_count;
  }
  struct Positions {
    std::shared_ptr<const Pools> pools;
    std::vector<uint32_t> at;
  };
  std::shared_ptr<Positions> positions;
  if (node_count + edge_count > 0) {
    positions = std::make_shared<Positions>();
    positions->pools = pools_;
    positions->at.resize(node_count + edge_count);
  }
  uint32_t* node_at = positions ? positions->at.data() : nullptr;
  uint32_t* edge_at = positions ? positions->at.data() + node_count : nullptr;
  size_t nodes = 0;
  size_t placed = 0;
  for (uint32_t k : reachable) {
    if (on_cycle_[k]) graph.cycle_keys.push_back(keys_[k]);
    for (uint32_t e = edges_from_[k].begin; e < edges_from_[k].end; ++e) edge_at[placed++] = edge_order_[e];
    if (k == root) continue;
    raised.insert(raised.end(), member_[k].begin(), member_[k].end());
    if (item_of_[k] == kNoItem) {
      graph.missing_keys.push_back(keys_[k]);
    } else {
      node_at[nodes++] = item_of_[k];
    }
  }
  if (placed > 0) KIV_TRY(pools_->decode_references(std::span<const uint32_t>(edge_at, placed)));
  if (nodes > 0)
    graph.nodes = PooledList<projection::ProjectedWorkItem>(positions, pools_->items.get(), node_at, nodes);
  if (placed > 0) graph.edges = PooledList<DependencyEdge>(positions, &pools_->edges, edge_at, placed);

  std::sort(raised.begin(), raised.end(), BlockerOrder{});
  out.blockers = std::move(raised);
  out.ready = out.blockers.empty();
  return {};
}

std::vector<BlockerCounts> ReadinessSnapshot::reached_counts(uint64_t& closure_steps) const {
  const uint32_t m = components_;
  const size_t n = keys_.size();
  // The keys of each component, one run after another.
  std::vector<uint32_t> member_start(m + 1, 0);
  for (size_t k = 0; k < n; ++k) ++member_start[component_[k] + 1];
  for (uint32_t c = 0; c < m; ++c) member_start[c + 1] += member_start[c];
  std::vector<uint32_t> members(n);
  {
    std::vector<uint32_t> fill(member_start.begin(), member_start.end() - 1);
    for (uint32_t k = 0; k < n; ++k) members[fill[component_[k]]++] = k;
  }
  // Components are numbered after every one they reach, so the counts of a component's children are
  // known when it comes. A component with one child reaches what the child reaches and itself; one
  // with several children reaches the union of theirs, which a walk counts, after leaving out each
  // child that another child points to (what it reaches the other reaches too).
  std::vector<BlockerCounts> own(m);
  std::vector<BlockerCounts> reached(m);
  std::vector<uint32_t> child_start(m + 1, 0);
  std::vector<uint32_t> children;
  children.reserve(next_.size());
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> mark(m, kNone);  // the component whose children are being gathered
  std::vector<uint32_t> seen(m, kNone);  // the component whose union is being walked
  std::vector<uint32_t> kept;
  std::vector<uint32_t> queue;
  for (uint32_t c = 0; c < m; ++c) {
    child_start[c] = static_cast<uint32_t>(children.size());
    for (uint32_t i = member_start[c]; i < member_start[c + 1]; ++i) {
      const uint32_t k = members[i];
      for (const WorkBlocker& blocker : member_[k]) own[c].add(blocker.code);
      for (uint32_t t = next_start_[k]; t < next_start_[k + 1]; ++t) {
        const uint32_t d = component_[next_[t]];
        if (d == c || mark[d] == c) continue;
        mark[d] = c;
        children.push_back(d);
      }
    }
    child_start[c + 1] = static_cast<uint32_t>(children.size());
    reached[c] = own[c];
    const uint32_t first = child_start[c];
    const uint32_t last = child_start[c + 1];
    if (last - first == 1) {
      reached[c] += reached[children[first]];
      continue;
    }
    if (last == first) continue;
    for (uint32_t i = first; i < last; ++i) {
      const uint32_t d = children[i];
      for (uint32_t j = child_start[d]; j < child_start[d + 1]; ++j)
        if (mark[children[j]] == c) mark[children[j]] = kNone;
    }
    kept.clear();
    for (uint32_t i = first; i < last; ++i)
      if (mark[children[i]] == c) kept.push_back(children[i]);
    if (kept.size() == 1) {
      reached[c] += reached[kept[0]];
      continue;
    }
    queue = kept;
    for (uint32_t d : kept) seen[d] = c;
    for (size_t i = 0; i < queue.size(); ++i) {
      const uint32_t x = queue[i];
      ++closure_steps;
      reached[c] += own[x];
      for (uint32_t j = child_start[x]; j < child_start[x + 1]; ++j) {
        const uint32_t y = children[j];
        if (seen[y] == c) continue;
        seen[y] = c;
        queue.push_back(y);
      }
    }
  }
  return reached;
}

core::Result<WorkReadiness> ReadinessSnapshot::evaluate(const std::string& key,
                                                        const std::optional<std::string>& branch_id,
                                                        uint64_t read_revision) {
  auto found = std::lower_bound(keys_.begin(), keys_.end(), key);
  const auto at = static_cast<uint32_t>(found - keys_.begin());
  if (found == keys_.end() || *found != key || item_of_[at] == kNoItem)
    return core::fail(core::Error::not_found(fmt::format("WorkItem {}", key)));
  const projection::ProjectedWorkItem& item = item_at(at);
  WorkReadiness readiness;
  KIV_TRY(judge(item, at, claims_of(item), branch_id, read_revision, readiness));
  readiness.item = item;
  return readiness;
}

ReadinessSnapshot::OpenReadiness ReadinessSnapshot::evaluate_open(const std::optional<std::string>& branch_id,
                                                                  uint64_t read_revision) && {
  // The order depends on the items alone, so it is settled before any entry
  // is built and each entry is put in its place once. It is readiness_sort_key's
  // order with each text replaced by its rank: the priority texts are ranked
  // among themselves and the external key by its index, which follows key order.
  const std::vector<projection::ProjectedWorkItem>& all = *pools_->items;
  std::vector<ReadinessOpenOrder> order;
  order.reserve(all.size());
  std::unordered_map<std::string_view, uint32_t> priority_slot;
  std::vector<std::string_view> priorities;
  for (uint32_t i = 0; i < all.size(); ++i) {
    const core::WorkItem& work = all[i].record;
    if (readiness_batch_is_closed(work)) continue;
    const std::string_view priority = work.priority ? std::string_view(*work.priority) : "~";
    auto [slot, added] = priority_slot.try_emplace(priority, static_cast<uint32_t>(priorities.size()));
    if (added) priorities.push_back(priority);
    order.push_back({slot->second, !work.score.has_value(), readiness_score_order(work), key_of_[i], i});
  }
  std::vector<uint32_t> by_text(priorities.size());
  for (uint32_t p = 0; p < by_text.size(); ++p) by_text[p] = p;
  std::sort(by_text.begin(), by_text.end(),
            [&](uint32_t a, uint32_t b) { return priorities[a] < priorities[b]; });
  std::vector<uint32_t> rank(priorities.size());
  for (uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
  for (ReadinessOpenOrder& entry : order) entry.priority = rank[entry.priority];
  // Equal keys fall back on the item order, as a stable sort keeps it. Items come by key, so without
  // priorities or scores they are in order already.
  if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());

  OpenReadiness out;
  const std::vector<BlockerCounts> reached = reached_counts(out.closure_steps);
  branch_id_ = branch_id;
  read_revision_ = read_revision;
  // The entries keep what their graphs and blockers are built from, their items included.
  const auto shared = std::make_shared<const ReadinessSnapshot>(std::move(*this));
  // Only what is written is touched, so reserving room for every entry in both lists costs no more.
  out.ready.reserve(order.size());
  out.blocked.reserve(order.size());
  for (const ReadinessOpenOrder& entry : order) {
    const uint32_t i = entry.item;
    const uint32_t root = shared->key_of_[i];
    const projection::ProjectedWorkItem& item = all[i];
    // What the root reaches as a member, less its own key's share, with what it raises as the root.
    BlockerCounts counts = reached[shared->component_[root]];
    for (const WorkBlocker& blocker : shared->member_[root])
      --counts.by_code[blocker_code_index(blocker.code)];
    const std::vector<records::ClaimRecord>& claims = shared->claims_of(item);
    for (const WorkBlocker& blocker : shared->root_blockers(item, root, claims)) counts.add(blocker.code);
    const bool ready = counts.total() == 0;
    ListedReadiness& placed = ready ? out.ready.emplace_back() : out.blocked.emplace_back();
    placed.active_claims = claims;
    placed.blocker_counts = counts;
    placed.ready = ready;
    placed.snapshot_ = shared;
    placed.key_ = root;
    placed.item_ = &item;
  }
  return out;
}

std::vector<WorkBlocker> ListedReadiness::blockers() const {
  if (ready || !snapshot_) return {};
  return snapshot_->blockers_of(*item_, key_, active_claims);
}

core::Result<WorkReadiness> ListedReadiness::readiness() const {
  WorkReadiness out;
  if (snapshot_)
    KIV_TRY(
        snapshot_->judge(*item_, key_, active_claims, snapshot_->branch_id_, snapshot_->read_revision_, out));
  out.item = *item_;
  return out;
}

std::vector<std::string_view> reached_item_keys(const std::vector<const ListedReadiness*>& entries) {
  std::vector<std::string_view> keys;
  // The entries of one listing share one snapshot; those of another are walked on their own.
  std::vector<const ListedReadiness*> rest = entries;
  while (!rest.empty()) {
    const ReadinessSnapshot* snapshot = rest.front()->snapshot_.get();
    std::vector<const ListedReadiness*> later;
    std::vector<uint32_t> reached;
    std::vector<bool> seen(snapshot ? snapshot->keys_.size() : 0, false);
    for (const ListedReadiness* entry : rest) {
      if (entry->snapshot_.get() != snapshot) {
        later.push_back(entry);
      } else if (!snapshot) {
        keys.push_back(entry->item().record.meta.external_key);
      } else if (!seen[entry->key_]) {
        seen[entry->key_] = true;
        reached.push_back(entry->key_);
      }
    }
    for (size_t i = 0; i < reached.size(); ++i) {
      const uint32_t k = reached[i];
      for (uint32_t t = snapshot->next_start_[k]; t < snapshot->next_start_[k + 1]; ++t) {
        const uint32_t next = snapshot->next_[t];
        if (seen[next]) continue;
        seen[next] = true;
        reached.push_back(next);
      }
    }
    for (uint32_t k : reached)
      if (snapshot->item_of_[k] != ReadinessSnapshot::kNoItem) keys.push_back(snapshot->keys_[k]);
    rest = std::move(later);
  }
  return keys;
}

}  // namespace kiv::store::work

/*
 * Decides whether a new version of one source may replace the records the store holds for it. The
 * candidate, either a whole parsed catalog or changed items laid over stored ones, is reduced to a
 * `CandidateGraph` and joined with the items and dependencies of the project's other sources. The
 * joined graph is checked for clashing keys, missing references and cycles, and then stored items
 * of the source whose planning changed must be unoccupied. An edited candidate is first tried by
 * its changes alone; when that does not pass, the whole parse decides.
 */
#include "runtime/work_graph/candidate_validation.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/cross_check.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/projection/projection_meta.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml/document_reads.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_graph {
namespace {

using core::Json;
using store::work::WorkEdge;

// The keys are views and `source_ref` is a borrowed pointer, so the catalog or stored graph they
// lead into must outlive the edge. The reference is kept so that a diagnostic can name the place
// where the edge was written.
struct CandidateEdge {
  std::string_view from_key;
  std::string_view to_key;
  bool required = false;
  const core::SourceRef* source_ref = nullptr;
};

// Per from_key, the (to_key, required) pairs of its edges, required or not.
using Signatures = std::map<std::string_view, std::set<std::pair<std::string_view, bool>>, std::less<>>;

// Takes stored and candidate edges alike, so the two can be compared. Targets go into a set, so
// order and repeats do not count: A -> B, A -> C, A -> B gives A the same signature as A -> C, A
// -> B, provided the `required` flags agree.
template <class Edges>
Signatures signatures(const Edges& edges) {
  Signatures out;
  for (const auto& edge : edges) out[edge.from_key].emplace(edge.to_key, edge.required);
  return out;
}

// A key without edges gets a shared empty set, so an item with no dependencies before and after
// compares equal without a special case. The reference returned may lead into `signatures`, which
// must outlive it.
const std::set<std::pair<std::string_view, bool>>& signature_of(const Signatures& signatures,
                                                                std::string_view key) {
  static const std::set<std::pair<std::string_view, bool>> kNone;
  auto found = signatures.find(key);
  return found == signatures.end() ? kNone : found->second;
}

bool is_dependency(const core::Edge& edge) {
  return edge.from_kind == core::EntityKind::WorkItem && edge.to_kind == core::EntityKind::WorkItem &&
         edge.relation == "depends_on";
}

bool is_goal_support(const core::Edge& edge) {
  return edge.to_kind == core::EntityKind::Goal && edge.relation == "supports";
}

}  // namespace

// The parts of a work item that count as its plan: a difference in one of them brings on the
// occupancy check in `check_candidate_graph`. `priority` and `next_action` are not among them, so
// an edit of those alone does not. Absent values are written as null to keep each part at its
// position in the array.
Json planning_contract(const core::WorkItem& item) {
  return Json::array({item.title, item.summary, item.kind ? Json(*item.kind) : Json(nullptr), item.acceptance,
                      item.paths, item.tags, item.milestone ? Json(*item.milestone) : Json(nullptr)});
}

// The error is located at the edge that breaks the rule, so the reader is led to the entry to
// repair and not just to the source as a whole.
core::Error graph_diagnostic_error(const core::SourceRef& edge_ref, std::string message,
                                   std::string_view rule, std::string_view repair) {
  // Filled member by member: GCC 12 takes the nested optionals of one designated initializer for
  // uninitialised in optimised builds.
  core::SourceDiagnostic diagnostic;
  diagnostic.message = std::move(message);
  diagnostic.location.locator = edge_ref.locator;
  diagnostic.location.pointer = edge_ref.pointer;
  diagnostic.rule = std::string(rule);
  diagnostic.repair = std::string(repair);
  return core::Error::invalid_source(std::move(diagnostic));
}

// What a candidate holds for its source: its work items, its dependencies and its goal supports.
struct CandidateGraph {
  std::vector<const core::WorkItem*> items;
  std::vector<CandidateEdge> dependencies;
  std::vector<CandidateEdge> goals;
};

// The result points into `catalog`, so the catalog must stay alive and unmodified while the
// candidate is in use.
CandidateGraph candidate_of(const core::Catalog& catalog) {
  CandidateGraph candidate;
  candidate.items.reserve(catalog.work_items.size());
  for (const core::WorkItem& item : catalog.work_items) candidate.items.push_back(&item);
  // An edge that is neither a dependency nor a goal support plays no part in these checks and is
  // left out.
  for (const core::Edge& edge : catalog.edges) {
    if (is_dependency(edge))
      candidate.dependencies.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
    else if (is_goal_support(edge))
      candidate.goals.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
  }
  return candidate;
}

// The candidate that replaces, of what the store holds for `source_id`, the records keyed
// `changed.replaced` by those of `changed.changed`: the store's rows stand for the records the
// edit left as they were.
CandidateGraph replaced_candidate(const StoredGraph& graph, const std::string& source_id,
                                  const source::yaml_ledger::ChangedWorkItems& changed) {
  const std::set<std::string_view> replaced(changed.replaced.begin(), changed.replaced.end());
  // An edge goes with the item it starts from. If A is replaced, the stored A -> C is dropped and
  // returns only if the changed records hold it, while a stored B -> A stays, because B was not
  // edited.
  auto kept = [&](const core::SourceRef& ref, std::string_view key) {
    return ref.source_id == source_id && !replaced.contains(key);
  };
  CandidateGraph candidate;
  for (const auto& item : graph.items)
    if (kept(item.record.meta.source_ref, item.record.meta.external_key))
      candidate.items.push_back(&item.record);
  for (const WorkEdge& edge : graph.dependencies)
    if (kept(edge.source_ref, edge.from_key))
      candidate.dependencies.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
  for (const WorkEdge& edge : graph.goals)
    if (kept(edge.source_ref, edge.from_key))
      candidate.goals.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
  // `added` ends with this function, but its pointers lead into `changed.changed`, so copying them
  // is enough. Both `graph` and `changed` must outlive the returned candidate.
  const CandidateGraph added = candidate_of(changed.changed);
  candidate.items.insert(candidate.items.end(), added.items.begin(), added.items.end());
  candidate.dependencies.insert(candidate.dependencies.end(), added.dependencies.begin(),
                                added.dependencies.end());
  candidate.goals.insert(candidate.goals.end(), added.goals.begin(), added.goals.end());
  return candidate;
}

// `graph` is what the store holds now for the whole project, and `candidate` takes the place of
// the part that belongs to `source_id`. The first broken rule ends the check, so later steps can
// rely on earlier ones: keys are unique before references are looked up, and required references
// exist before cycles are searched.
core::Status check_candidate_graph(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::string& source_id, const StoredGraph& graph,
                                   const CandidateGraph& candidate) {
  const std::vector<store::projection::ProjectedWorkItem>& items = graph.items;
  std::map<std::string_view, const core::WorkItem*, std::less<>> index;
  // The source's own stored items stay out of the index, since the candidate replaces them; with
  // them in, each key the candidate keeps would look like a clash.
  for (const auto& item : items)
    if (item.record.meta.source_ref.source_id != source_id)
      index[item.record.meta.external_key] = &item.record;
  for (const core::WorkItem* item : candidate.items) {
    // `emplace` does not overwrite and reports a key that is already there, so a key held by
    // another source is refused, and so is one that the candidate holds twice.
    if (!index.emplace(item->meta.external_key, item).second)
      return core::fail(core::Error::source_conflict(
          fmt::format("work key {} exists in another source", item->meta.external_key)));
  }

  const std::vector<WorkEdge>& current_edges = graph.dependencies;
  std::vector<CandidateEdge> edges;
  // Dependencies written in other sources are joined in because they can point at this source's
  // items: dropping an item here may break a required reference there.
  for (const WorkEdge& edge : current_edges)
    if (edge.source_ref.source_id != source_id)
      edges.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
  edges.insert(edges.end(), candidate.dependencies.begin(), candidate.dependencies.end());

  for (const CandidateEdge& edge : edges) {
    // An optional dependency may name work that does not exist. A required A -> B without B is
    // refused at the edge's own location, which can lie in a source other than the candidate's.
    if (!edge.required || (index.contains(edge.from_key) && index.contains(edge.to_key))) continue;
    return core::fail(graph_diagnostic_error(
        *edge.source_ref,
        fmt::format("required dependency {} -> {} has a missing work reference", edge.from_key, edge.to_key),
        kRequiredReferenceRule, kRequiredReferenceRepair));
  }

  std::vector<std::string_view> keys;
  keys.reserve(index.size());
  for (const auto& [key, item] : index) keys.push_back(key);
  std::vector<DependencyLink> links;
  links.reserve(edges.size());
  for (const CandidateEdge& edge : edges) links.push_back({edge.from_key, edge.to_key, edge.required});
  const std::vector<std::string> cycle = find_dependency_cycle(required_dependency_map(keys, links));
  if (!cycle.empty()) {
    // The cycle comes back as keys only, so the edge to report is looked up again: for a cycle
    // that begins A, B, it is the required edge A -> B.
    for (const CandidateEdge& edge : edges) {
      if (!edge.required || edge.from_key != cycle[0] || edge.to_key != cycle[1]) continue;
      return core::fail(graph_diagnostic_error(
          *edge.source_ref, fmt::format("required dependency cycle: {}", fmt::join(cycle, " -> ")),
          kAcyclicRule, kAcyclicRepair));
    }
  }

  // The dependencies read above are the old list too: one read serves both.
  const Signatures old_dependencies = signatures(current_edges);
  // `edges` and `current_edges` both hold the other sources' dependencies, so those cancel out and
  // a difference here comes from the candidate.
  const Signatures new_dependencies = signatures(edges);
  const Signatures old_goals = signatures(graph.goals);
  const Signatures new_goals = signatures(candidate.goals);

  // The loop goes over stored items, so a work item new in the candidate is not asked about
  // occupancy. One that the candidate removed is: its key is missing from the index, which counts
  // as a change.
  for (const auto& projected : items) {
    const core::WorkItem& item = projected.record;
    if (item.meta.source_ref.source_id != source_id) continue;
    const std::string& key = item.meta.external_key;
    auto next = index.find(key);
    // The `required` flag is part of a signature, so turning A -> B from required to optional is a
    // change of A even when its text is the same. B does not change by it.
    const bool unchanged =
        next != index.end() &&
        core::json::json_equal(planning_contract(item), planning_contract(*next->second)) &&
        signature_of(old_dependencies, key) == signature_of(new_dependencies, key) &&
        signature_of(old_goals, key) == signature_of(new_goals, key);
    if (!unchanged) KIV_TRY(store::work::ensure_work_unoccupied(store, project_id, item.meta.id));
  }
  return {};
}

// Gathers what a parse needs besides the candidate's bytes. `reads` is borrowed and may be null,
// which is what a caller without shared reads passes.
core::Result<source::projection::ProjectionContext> candidate_context(store::opening::StoreHandle& store,
                                                                      const store::records::Source& source,
                                                                      source::yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(store, source));
  // The ids the store holds for the source's objects, so the parse gives them again.
  source::projection::ProjectionContext context{.source = {.id = source.id,
                                                           .project_id = source.project_id,
                                                           .locator = source.locator,
                                                           .revision = source.revision},
                                                .reads = reads};
  // The first half of the stored key is the entity kind, cast here to the enum that `ObjectKey`
  // takes.
  for (auto& [key, id] : keys)
    context.object_ids.emplace(
        source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  return context;
}

// Parses the complete candidate with the source's own adapter and checks the catalog that results.
// It reads the stored graph afresh and takes nothing from the check by changes, so it can serve
// both as the fallback and as the cross-check.
core::Status validate_whole(store::opening::StoreHandle& store, const store::records::Source& source,
                            const source::manifest::SourceSpec& spec,
                            const source::projection::ProjectionContext& context,
                            const source::locator::SourceSnapshot& candidate) {
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(source.adapter));
  KIV_TRY_ASSIGN(core::Catalog catalog, adapter->parse(candidate, context, spec));
  return check_graph_diagnostics(store, source.project_id, source.id, catalog);
}

// The candidate checked by its changed work items beside the store's others; none when that road
// does not apply or refuses, and the whole parse must tell.
core::Result<bool> validated_by_changes(store::opening::StoreHandle& store,
                                        const store::records::Source& source,
                                        const source::manifest::SourceSpec& spec,
                                        const source::projection::ProjectionContext& context,
                                        const source::locator::SourceSnapshot& before,
                                        const source::locator::SourceSnapshot& candidate,
                                        source::yaml::DocumentReads& reads) {
  // Only the version the store projected tells, by the rows it left, what the edit left alone.
  if (source.adapter != "yaml-ledger-v1" || source.freshness != core::SourceFreshness::Fresh ||
      before.fingerprint != source.fingerprint || before.review)
    return false;
  const source::yaml::DocumentReads::Value& was = reads.value(before.bytes);
  const source::yaml::DocumentReads::Value& now = reads.value(candidate.bytes);
  // Bytes that give no value are not reported here: false sends the candidate to the whole parse,
  // which gives the answer.
  if (!was || !now) return false;
  auto changed = source::yaml_ledger::parse_changed_work_items(candidate, *was, *now, context, spec);
  // A failed parse and an empty result both mean that the changes alone cannot tell. The error is
  // dropped, since the whole parse runs next.
  if (!changed || !*changed) return false;
  // Unlike the refusals around it, a failed store read is returned as an error, because it says
  // nothing about the candidate.
  KIV_TRY_ASSIGN(StoredGraph graph, read_stored_graph(store, source.project_id));
  const CandidateGraph replaced = replaced_candidate(graph, source.id, **changed);
  // A refusal becomes false and loses its message; the caller then runs the whole check and
  // reports from there. Only true settles the matter.
  return static_cast<bool>(check_candidate_graph(store, source.project_id, source.id, graph, replaced));
}

// Reads the items and edges of all the project's sources, since one source can be judged only
// beside the others. If one read fails, no partly filled graph is returned.
core::Result<StoredGraph> read_stored_graph(store::opening::StoreHandle& store,
                                            const std::string& project_id) {
  StoredGraph graph;
  KIV_TRY_ASSIGN(graph.items, store::work::list_work_items(store, project_id));
  KIV_TRY_ASSIGN(graph.dependencies, store::work::list_dependency_edges(store, project_id));
  KIV_TRY_ASSIGN(graph.goals, store::work::list_goal_support_edges(store, project_id));
  return graph;
}

// For a caller that has already read the stored graph. The store is still needed, for the
// occupancy check.
core::Status check_graph_diagnostics(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& source_id, const StoredGraph& graph,
                                     const core::Catalog& candidate) {
  return check_candidate_graph(store, project_id, source_id, graph, candidate_of(candidate));
}

core::Status check_graph_diagnostics(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& source_id, const core::Catalog& candidate) {
  KIV_TRY_ASSIGN(StoredGraph graph, read_stored_graph(store, project_id));
  return check_graph_diagnostics(store, project_id, source_id, graph, candidate);
}

// Has no earlier version to compare with, so it goes straight to the whole parse. If the source's
// spec cannot be loaded from the project root, it fails before parsing anything.
core::Status validate_candidate_source(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const store::records::Source& source,
                                       const source::locator::SourceSnapshot& candidate) {
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(project_root, source));
  KIV_TRY_ASSIGN(source::projection::ProjectionContext context, candidate_context(store, source, nullptr));
  return validate_whole(store, source, current.spec, context, candidate);
}

// `before` is the version the edit started from and `candidate` the one it made. The same `reads`
// serves the parse context and the comparison of the two, so it must outlive both.
core::Status validate_edited_candidate(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const store::records::Source& source,
                                       const source::locator::SourceSnapshot& before,
                                       const source::locator::SourceSnapshot& candidate,
                                       source::yaml::DocumentReads& reads) {
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(project_root, source));
  KIV_TRY_ASSIGN(source::projection::ProjectionContext context, candidate_context(store, source, &reads));
  KIV_TRY_ASSIGN(bool passed,
                 validated_by_changes(store, source, current.spec, context, before, candidate, reads));
  // False here is not a verdict: the whole parse may still accept the candidate, for example when
  // its source uses another adapter.
  if (!passed) return validate_whole(store, source, current.spec, context, candidate);
  // In a build with the cross-check on, a pass by changes must also pass the whole parse. Only
  // passes need this, as the other candidates have already gone that way.
  if constexpr (core::kCrossCheck) {
    core::Status whole = validate_whole(store, source, current.spec, context, candidate);
    if (!whole)
      core::cross_check_failed("a candidate checked by its changed work items",
                               "the whole parse and check refuse it: " + whole.error().text);
  }
  return {};
}

}  // namespace kiv::runtime::work_graph

#include "runtime/work_graph/candidate_validation.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "runtime/work_graph/work_graph.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/projection/projection_meta.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_graph {
namespace {

using core::Json;
using store::work::WorkEdge;

struct CandidateEdge {
  std::string_view from_key;
  std::string_view to_key;
  bool required = false;
  const core::SourceRef* source_ref = nullptr;
};

// Per from_key, the (to_key, required) pairs of its edges, required or not.
using Signatures = std::map<std::string_view, std::set<std::pair<std::string_view, bool>>, std::less<>>;

template <class Edges>
Signatures signatures(const Edges& edges) {
  Signatures out;
  for (const auto& edge : edges) out[edge.from_key].emplace(edge.to_key, edge.required);
  return out;
}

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

Json planning_contract(const core::WorkItem& item) {
  return Json::array({item.title, item.summary, item.kind ? Json(*item.kind) : Json(nullptr), item.acceptance,
                      item.paths, item.tags, item.milestone ? Json(*item.milestone) : Json(nullptr)});
}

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

core::Status check_graph_diagnostics(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& source_id, const core::Catalog& candidate) {
  KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                 store::work::list_work_items(store, project_id));
  std::map<std::string_view, const core::WorkItem*, std::less<>> index;
  for (const auto& item : items)
    if (item.record.meta.source_ref.source_id != source_id)
      index[item.record.meta.external_key] = &item.record;
  for (const core::WorkItem& item : candidate.work_items) {
    if (!index.emplace(item.meta.external_key, &item).second)
      return core::fail(core::Error::source_conflict(
          fmt::format("work key {} exists in another source", item.meta.external_key)));
  }

  KIV_TRY_ASSIGN(std::vector<WorkEdge> current_edges, store::work::list_dependency_edges(store, project_id));
  std::vector<CandidateEdge> edges;
  for (const WorkEdge& edge : current_edges)
    if (edge.source_ref.source_id != source_id)
      edges.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});
  for (const core::Edge& edge : candidate.edges)
    if (is_dependency(edge)) edges.push_back({edge.from_key, edge.to_key, edge.required, &edge.source_ref});

  for (const CandidateEdge& edge : edges) {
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
    for (const CandidateEdge& edge : edges) {
      if (!edge.required || edge.from_key != cycle[0] || edge.to_key != cycle[1]) continue;
      return core::fail(graph_diagnostic_error(
          *edge.source_ref, fmt::format("required dependency cycle: {}", fmt::join(cycle, " -> ")),
          kAcyclicRule, kAcyclicRepair));
    }
  }

  // The dependencies read above are the old list too: one read serves both.
  KIV_TRY_ASSIGN(std::vector<WorkEdge> current_goals,
                 store::work::list_goal_support_edges(store, project_id));
  std::vector<const core::Edge*> candidate_goals;
  for (const core::Edge& edge : candidate.edges)
    if (is_goal_support(edge)) candidate_goals.push_back(&edge);
  const Signatures old_dependencies = signatures(current_edges);
  const Signatures new_dependencies = signatures(edges);
  const Signatures old_goals = signatures(current_goals);
  Signatures new_goals;
  for (const core::Edge* edge : candidate_goals)
    new_goals[edge->from_key].emplace(edge->to_key, edge->required);

  for (const auto& projected : items) {
    const core::WorkItem& item = projected.record;
    if (item.meta.source_ref.source_id != source_id) continue;
    const std::string& key = item.meta.external_key;
    auto next = index.find(key);
    const bool unchanged =
        next != index.end() &&
        core::json::json_equal(planning_contract(item), planning_contract(*next->second)) &&
        signature_of(old_dependencies, key) == signature_of(new_dependencies, key) &&
        signature_of(old_goals, key) == signature_of(new_goals, key);
    if (!unchanged) KIV_TRY(store::work::ensure_work_unoccupied(store, project_id, item.meta.id));
  }
  return {};
}

core::Status validate_candidate_source(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const store::records::Source& source,
                                       const source::locator::SourceSnapshot& candidate) {
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(project_root, source));
  KIV_TRY_ASSIGN(const source::adapters::SourceAdapter* adapter,
                 source::adapters::adapter_for_id(source.adapter));
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(store, source));
  // The ids the store holds for the source's objects, so the parse gives them again.
  source::projection::ProjectionContext context{.source = {.id = source.id,
                                                           .project_id = source.project_id,
                                                           .locator = source.locator,
                                                           .revision = source.revision}};
  for (auto& [key, id] : keys)
    context.object_ids.emplace(
        source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  KIV_TRY_ASSIGN(core::Catalog catalog, adapter->parse(candidate, context, current.spec));
  return check_graph_diagnostics(store, source.project_id, source.id, catalog);
}

}  // namespace kiv::runtime::work_graph

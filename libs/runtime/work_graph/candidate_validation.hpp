// The check a writer runs before it rewrites one ledger source: with the new
// text of that source indexed, work keys stay unique across sources, every
// required dependency names existing work, required dependencies stay
// acyclic, and no claimed work item has its planning contract, dependencies
// or goals changed under it, nor disappears. Reads the store and parses the
// candidate; writes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "source/locator/snapshot.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/source_record.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::runtime::work_graph {

inline constexpr std::string_view kRequiredReferenceRule = "work_graph.required_reference";
inline constexpr std::string_view kRequiredReferenceRepair =
    "Create the referenced work or remove the incorrect required dependency in the same batch.";
inline constexpr std::string_view kAcyclicRule = "work_graph.acyclic";
inline constexpr std::string_view kAcyclicRepair =
    "Remove or redirect a dependency in this cycle; parallel execution cannot satisfy a cycle.";

// What a claim protects: title, summary, kind, acceptance, paths, tags and
// milestone, in that order (status, priority, owner and next action are not in it).
core::Json planning_contract(const core::WorkItem& item);

// The InvalidSource error of a graph rule, located at the offending edge's
// source reference.
core::Error graph_diagnostic_error(const core::SourceRef& edge_ref, std::string message,
                                   std::string_view rule, std::string_view repair);

// The project's work graph as the store holds it: every work item, and the dependency and goal
// support edges of the active sources.
struct StoredGraph {
  std::vector<store::projection::ProjectedWorkItem> items;
  std::vector<store::work::WorkEdge> dependencies;
  std::vector<store::work::WorkEdge> goals;
};
core::Result<StoredGraph> read_stored_graph(store::opening::StoreHandle& store,
                                            const std::string& project_id);

// The project's work graph with `candidate` standing for the source
// `source_id`: SourceConflict "work key K exists in another source" for a key
// held twice; the required-reference, then the acyclic diagnostic; ClaimConflict
// when a changed or removed item of the source is claimed.
core::Status check_graph_diagnostics(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& source_id, const core::Catalog& candidate);
// The same on `graph`, read from the store by the caller.
core::Status check_graph_diagnostics(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& source_id, const StoredGraph& graph,
                                     const core::Catalog& candidate);

// Parses `candidate` as the next content of `source` (through its one current
// manifest mapping and its adapter, keeping the ids the store holds for it) and
// checks the result against the project of the source row.
core::Status validate_candidate_source(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const store::records::Source& source,
                                       const source::locator::SourceSnapshot& candidate);

// validate_candidate_source for a candidate that edits `before`, both texts read through `reads`.
// An edit of the version the store projected is projected by its changed work items alone
// (source::yaml_ledger::parse_changed_work_items) and checked by them beside the rows the store
// holds for the records it left as they were: the same checks on the same graph. Any other edit,
// and one that road refuses, is parsed and checked whole, so a refusal is told in the whole
// check's words. A cross-checked build checks every candidate both ways.
core::Status validate_edited_candidate(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const store::records::Source& source,
                                       const source::locator::SourceSnapshot& before,
                                       const source::locator::SourceSnapshot& candidate,
                                       source::yaml::DocumentReads& reads);

}  // namespace kiv::runtime::work_graph

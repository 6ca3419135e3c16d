/*
 * Answers the dependency, decision and evidence reads from a store and converts the store's
 * records into the context's own types. Each read follows one path: call the store, return its
 * error if there is one, then pass the rows to a shared converter. The unscoped class queries
 * through the store handle, the scoped one through an open scoped read. Because both use the same
 * converters, the code that assesses the results sees one shape whichever class supplied it.
 */
#include "context/assessment/store_dependency_reads.hpp"

#include "store/content_review/reviewed_entities.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::context::assessment {

// Filled by position, and many of the fields are strings, so a changed order in
// values::SourceRecord could compile and still mix up values.
values::SourceRecord source_record(const store::records::Source& s) {
  return values::SourceRecord{s.id,      s.project_id, s.domain,      s.role,      s.locator, s.format,
                              s.adapter, s.revision,   s.fingerprint, s.freshness, s.config};
}

namespace {

// Takes the store's graph by value so that the missing and cycle keys can be moved out; nodes and
// edges are converted one by one.
DependencyGraph dependency_graph(const std::string& project_id, store::work::DependencyGraph graph) {
  DependencyGraph out;
  out.items.reserve(graph.nodes.size());
  // The source is dereferenced without a check, so every node must come with one. The same holds
  // for the source and source_ref of every edge below.
  for (const auto& node : graph.nodes)
    out.items.push_back({node.record, source_record(*node.source), node.project_revision});
  out.required_edges.reserve(graph.edges.size());
  for (const auto& e : graph.edges) {
    // The store's edge is read here for its id, two keys, required flag and revision. The project,
    // the "depends_on" relation and the work item kind at both ends are filled in, as this graph
    // links work items to each other.
    core::Edge edge{e.edge.id,       project_id,      core::EntityKind::WorkItem,
                    e.edge.from_key, "depends_on",    core::EntityKind::WorkItem,
                    e.edge.to_key,   e.edge.required, e.edge.revision,
                    *e.source_ref};
    out.required_edges.push_back({std::move(edge), source_record(*e.source)});
  }
  out.missing = std::move(graph.missing_keys);
  out.cycles = std::move(graph.cycle_keys);
  return out;
}

// The decision's source is dereferenced unchecked, unlike that of evidence, so each decision must
// have one.
std::vector<DecisionEntry> decision_entries(std::vector<store::evidence::DecisionApplicability> entries) {
  std::vector<DecisionEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries)
    out.push_back({std::move(e.decision.record), source_record(*e.decision.source), std::move(e.reasons)});
  return out;
}

std::vector<EvidenceEntry> evidence_entries(
    std::vector<store::evidence::EvidenceCurrencyAssessment> entries) {
  std::vector<EvidenceEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    std::optional<values::SourceRecord> source;
    // Evidence recorded at runtime has no source, and it has to stay empty here:
    // assess_evidence_entries applies its branch filter to just those entries.
    if (e.row.source) source = source_record(*e.row.source);
    out.push_back({std::move(e.row.evidence), std::move(source), std::move(e.missing_bindings),
                   std::move(e.reasons), e.currency});
  }
  return out;
}

}  // namespace

// Returns the graph around `work_key` with sources attached; an error from the store is passed on
// before any conversion.
core::Result<DependencyGraph> StoreDependencyReads::load_graph(const std::string& project_id,
                                                               const std::string& work_key) {
  KIV_TRY_ASSIGN(store::work::DependencyGraph graph,
                 store::work::load_graph_in_transaction(store_, project_id, work_key, true));
  return dependency_graph(project_id, std::move(graph));
}

// Hands `paths` on as given, so an unset list reaches the store as unset and is not turned into an
// empty one.
core::Result<std::vector<DecisionEntry>> StoreDependencyReads::decision_applicability(
    const std::string& project_id, const std::string& work_key,
    const std::optional<std::vector<std::string>>& paths) {
  KIV_TRY_ASSIGN(auto entries, store::evidence::check_decision_applicability(store_.connection, project_id,
                                                                             work_key, paths, false));
  return decision_entries(std::move(entries));
}

// The source SHA and branch go to the store, which judges currency; the conversion carries its
// verdict and reasons over unchanged.
core::Result<std::vector<EvidenceEntry>> StoreDependencyReads::evidence_currency(
    const std::string& project_id, const std::string& work_key, const std::optional<std::string>& source_sha,
    const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(auto entries, store::evidence::evidence_currency_for_work(store_.connection, project_id,
                                                                           work_key, source_sha, branch_id));
  return evidence_entries(std::move(entries));
}

// Goes through the context's boundary, while the other scoped reads use the store's scoped read
// directly. Both must therefore stand for the same open read, or the work item and its
// dependencies could come from different states.
core::Result<reads::SourcedWorkItem> StoreScopedDependencyReads::resolve_visible_work(
    const std::string& key) {
  return boundary_.resolve_visible_work(key);
}

core::Result<ScopedDependencyReads::ScopedGraph> StoreScopedDependencyReads::resolve_work_dependencies(
    const std::string& work_key) {
  KIV_TRY_ASSIGN(store::scoped_context::ScopedDependencies found,
                 store::scoped_context::resolve_work_dependencies(read_, work_key, true));
  // The graph is moved out of `found` here; `found.hidden` is a separate member and is still
  // intact for the loop below.
  ScopedGraph out{dependency_graph(read_.project_id, std::move(found.graph)), {}};
  out.unavailable.reserve(found.hidden.size());
  // A hidden dependency is reported by its edge id and the key of the item that depends on it. The
  // key it points to is not passed on.
  for (auto& h : found.hidden) out.unavailable.push_back({std::move(h.edge_id), std::move(h.from_key)});
  return out;
}

core::Result<std::vector<DecisionEntry>> StoreScopedDependencyReads::work_decision_status(
    const std::string& work_key, const std::optional<std::vector<std::string>>& paths) {
  KIV_TRY_ASSIGN(auto entries, store::scoped_context::work_decision_status(read_, work_key, paths));
  return decision_entries(std::move(entries));
}

core::Result<std::vector<EvidenceEntry>> StoreScopedDependencyReads::work_evidence_status(
    const std::string& work_key, const std::optional<std::string>& source_sha,
    const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(auto entries,
                 store::scoped_context::work_evidence_status(read_, work_key, source_sha, branch_id));
  return evidence_entries(std::move(entries));
}

// Checks the finished output over the scoped read's own connection, so it sees the same store as
// the reads before it.
core::Status StoreScopedDependencyReads::verify_reviewed_output(const core::Json& value) {
  return store::content_review::verify_reviewed_output(read_.store.connection, value);
}

}  // namespace kiv::context::assessment

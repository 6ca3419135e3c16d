#include "store/work/dependency_graph.hpp"

#include <fmt/format.h>

#include "store/records/listing_rows.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::work {

KIV_ROW_LAYOUT(DependencyEdge, dependency_edge_row, nested<&R::source, &records::source_row>("s"),
               nested<&R::edge, &work_edge_row>("e"));

namespace {

// deps(from_key,to_key): the distinct dependency pairs; reachable(key): the root and every key
// reached from it. ?1 project, ?2 root key, ?3 required only. Set unions, so the recursion ends.
std::string dependency_cte(bool visibility) {
  std::string filter = "1";
  if (visibility) {
    filter = fmt::format(
        "{} AND EXISTS(SELECT 1 FROM work_items w JOIN sources ws ON ws.id=w.source_id AND "
        "ws.project_id=w.project_id WHERE w.project_id=e.project_id AND w.external_key=e.to_key AND "
        "w.active=1 "
        "AND ws.active=1 AND {})",
        projection::visibility_clause("edges", "e.id"), projection::visibility_clause("work_items", "w.id"));
  }
  return fmt::format(
      "WITH RECURSIVE deps(from_key,to_key) AS (SELECT DISTINCT e.from_key,e.to_key FROM edges e JOIN "
      "sources s ON "
      "e.source_id=s.id AND e.project_id=s.project_id WHERE e.project_id=?1 AND e.active=1 AND s.active=1 "
      "AND "
      "e.from_kind='work_item' AND e.to_kind='work_item' AND e.relation='depends_on' AND (?3=0 OR "
      "e.required=1) "
      "AND ({})), reachable(key) AS (VALUES(?2) UNION SELECT d.to_key FROM deps d JOIN reachable r ON "
      "d.from_key=r.key)",
      filter);
}

struct GraphStatements {
  std::string reachable;
  std::string cycles;
  std::string edges;
};

GraphStatements graph_statements(bool visibility) {
  std::string cte = dependency_cte(visibility);
  std::string edge_visibility =
      visibility ? projection::visibility_clause("edges", "e.id") : std::string("1");
  return GraphStatements{
      .reachable = cte + " SELECT key FROM reachable ORDER BY key",
      .cycles =
          cte +
          ", paths(origin,node) AS (SELECT d.from_key,d.to_key FROM deps d JOIN reachable r ON "
          "d.from_key=r.key UNION SELECT p.origin,d.to_key FROM paths p JOIN deps d ON p.node=d.from_key) "
          "SELECT origin FROM paths WHERE origin=node ORDER BY origin",
      .edges = fmt::format(
          "{} SELECT {} FROM edges e JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id JOIN "
          "reachable r ON e.from_key=r.key WHERE e.project_id=?1 AND e.active=1 AND s.active=1 AND "
          "e.from_kind='work_item' AND e.to_kind='work_item' AND e.relation='depends_on' AND (?3=0 OR "
          "e.required=1) AND ({}) AND e.to_key IN (SELECT key FROM reachable) ORDER BY "
          "e.from_key,e.to_key,e.id",
          cte, dependency_edge_row().select_list(), edge_visibility)};
}

const GraphStatements& statements_for(bool visibility) {
  static const GraphStatements plain = graph_statements(false);
  static const GraphStatements visible = graph_statements(true);
  return visibility ? visible : plain;
}

}  // namespace

core::Result<DependencyGraph> load_dependency_graph(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    const std::string& root_key, bool required_only,
                                                    uint64_t read_revision, bool visibility) {
  const GraphStatements& sql = statements_for(visibility);
  DependencyGraph graph{.root_key = root_key, .read_revision = read_revision, .required_only = required_only};
  std::vector<std::string> reachable;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(sql.reachable, project_id, root_key, required_only));
    KIV_TRY_ASSIGN(reachable, records::read_text_rows(rows));
  }
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(sql.cycles, project_id, root_key, required_only));
    KIV_TRY_ASSIGN(graph.cycle_keys, records::read_text_rows(rows));
  }
  for (const std::string& key : reachable) {
    if (key == root_key) continue;
    auto node = projection::find_projected_work_item(connection, project_id, key);
    if (node) {
      graph.nodes.push_back(std::move(*node));
    } else if (node.error().kind == core::ErrorKind::NotFound) {
      graph.missing_keys.push_back(key);
    } else {
      return core::fail(std::move(node).error());
    }
  }
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(sql.edges, project_id, root_key, required_only));
  KIV_TRY_ASSIGN(graph.edges, dependency_edge_row().read_all(rows));
  return graph;
}

core::Result<projection::ProjectedWorkItem> find_work_item_by_key(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const std::string& key) {
  return projection::find_projected_work_item(store.connection, project_id, key);
}

core::Result<DependencyGraph> load_graph_in_transaction(opening::StoreHandle& store,
                                                        const std::string& project_id, const std::string& key,
                                                        bool required_only) {
  KIV_TRY_ASSIGN(sqlite::Transaction read,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem root, find_work_item_by_key(store, project_id, key));
  KIV_TRY_ASSIGN(DependencyGraph graph, load_dependency_graph(store.connection, project_id, key,
                                                              required_only, root.project_revision, false));
  KIV_TRY(read.commit());
  return graph;
}

}  // namespace kiv::store::work

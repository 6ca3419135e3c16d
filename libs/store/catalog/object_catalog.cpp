/*
 * Builds and runs the SQL behind the paged object catalog, and wraps the projection queries that
 * resolve one reference or list goals and rules. A table of SQL fragments, one row per kind, is
 * expanded into the count and page statements, which are kept for the life of the program. A
 * catalog read checks the project's revision, then the cursor, runs the counts and the page as two
 * separate statements, and checks the revision again, so a change between them becomes a conflict
 * instead of a mixed page. Pages resume by id, which makes the id order of the rows part of the
 * cursor's meaning.
 */
#include "store/catalog/object_catalog.hpp"

#include <fmt/format.h>

#include <array>

#include "core/ulid.hpp"
#include "store/records/listing_rows.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::store::catalog {
namespace {

// The LEFT JOIN keeps a row that has no matching source, with NULL in the `s` columns; evidence
// may have no source and still be active. Matching on `project_id` too keeps a source of another
// project from being attached.
constexpr std::string_view kSourceJoin =
    " LEFT JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id";
// A projected object is active only while both its own row and its source are: retiring a source
// retires everything projected from it without touching those rows.
constexpr std::string_view kProjectedActive = "e.active=1 AND s.active=1";

// The SQL fragments for one kind. They are pasted into larger statements where `e` is the object's
// table and `s` its source, so a fragment may name `s` only when `source_join` is true.
struct KindSql {
  std::string_view name;
  std::string_view table;
  bool source_join;
  // The condition for an active row. The counts and the scope filter both use it, so the totals
  // and the listed rows follow one definition.
  std::string_view active;
  // An expression yielding the object as JSON. It needs a text member "id", because the next
  // cursor is taken from the last object of a page.
  std::string_view item;
};

// A projected row's payload and an edge's provenance as readers give them (store/records/row_provenance.hpp).
constexpr std::array<KindSql, 9> kKinds = {{
    {"goal", "goals", true, kProjectedActive, KIV_COMPOSED_PAYLOAD_SQL},
    {"plan", "plans", true, kProjectedActive, KIV_COMPOSED_PAYLOAD_SQL},
    {"rule", "rules", true, kProjectedActive, KIV_COMPOSED_PAYLOAD_SQL},
    {"work", "work_items", true, kProjectedActive, KIV_COMPOSED_PAYLOAD_SQL},
    {"decision", "decisions", true, kProjectedActive, KIV_COMPOSED_PAYLOAD_SQL},
    {"source", "sources", false, "e.active=1",
     "json_object('id',e.id,'domain',e.domain,'role',e.role,'locator',e.locator,'format',e.format,"
     "'adapter',e.adapter,'revision',e.revision,'fingerprint',e.fingerprint,'freshness',e.freshness)"},
    {"relation", "edges", true, kProjectedActive,
     "json_object('id',e.id,'from_kind',e.from_kind,'from_key',e.from_key,'relation',e.relation,"
     "'to_kind',e.to_kind,'to_key',e.to_key,'required',json(CASE WHEN e.required THEN 'true' ELSE 'false' "
     "END),'revision',e.revision,'source_ref',json(" KIV_COMPOSED_REF_SQL "))"},
    {"artifact", "artifacts", false, "1",
     "json_object('id',e.id,'project_id',e.project_id,'artifact_type',e.artifact_type,'locator',e.locator,"
     "'sha256',e.sha256,'size',e.size,'mime',e.mime,'source_event_id',e.source_event_id,'revision',"
     "e.revision)"},
    {"evidence", "evidence", true, "e.active=1 AND (e.source_id IS NULL OR s.active=1)",
     KIV_COMPOSED_PAYLOAD_SQL},
}};

// Indexes by the enum's value, so the rows of `kKinds` must stay in the order of `CatalogKind`.
// Relation, for example, has value 6 and finds the seventh row, "edges".
const KindSql& kind_sql(CatalogKind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

std::string from_clause(const KindSql& k) {
  return fmt::format("{} e{}", k.table, k.source_join ? kSourceJoin : "");
}

// Without the restriction this gives "1", a condition that is true for every row, so callers can
// join it with AND in either case.
std::string visibility(const KindSql& k, bool visible_only) {
  if (!visible_only) return "1";
  return projection::visibility_clause(k.table, "e.id");
}

// One scan gives both totals: a row adds 1 to the first sum if it is active and to the second
// otherwise. The `coalesce` is needed because SQL's sum over no rows is NULL, and a project
// without such objects must report 0 and 0.
std::string count_text(CatalogKind kind, bool visible_only) {
  const KindSql& k = kind_sql(kind);
  return fmt::format(
      "SELECT coalesce(sum(CASE WHEN {0} THEN 1 ELSE 0 END),0),coalesce(sum(CASE WHEN {0} THEN 0 ELSE 1 "
      "END),0) FROM {1} WHERE e.project_id=?1 AND {2}",
      k.active, from_clause(k), visibility(k, visible_only));
}

// The source's columns of a kind with one (the source row's, records::source_row), or as many NULLs.
std::string source_columns(const KindSql& k) {
  if (k.source_join) return records::source_row().select_list("s");
  std::string nulls;
  // As many NULLs as the source has columns keep the object and the active flag at the same
  // positions for every kind, so one row reader serves them all.
  for (size_t i = 0; i < records::source_row().size(); ++i) nulls += i == 0 ? "NULL" : ",NULL";
  return nulls;
}

// Parameters are ?1 the project, ?2 the id to resume after, or NULL for the first page, and ?3 the
// row limit. Resuming by `e.id>?2` is correct only together with `ORDER BY e.id`; changing one
// without the other would skip or repeat rows.
std::string page_text(CatalogKind kind, CatalogScope scope, bool visible_only) {
  const KindSql& k = kind_sql(kind);
  // The parentheses make NOT cover the whole condition. Without them, NOT would bind to
  // `e.active=1` alone in a condition such as "e.active=1 AND s.active=1".
  std::string scope_filter = scope == CatalogScope::Active    ? fmt::format("({})", k.active)
                             : scope == CatalogScope::Retired ? fmt::format("NOT ({})", k.active)
                                                              : std::string("1");
  return fmt::format(
      "SELECT {},{},({}) FROM {} WHERE e.project_id=?1 AND {} AND {} AND (?2 IS NULL OR e.id>?2) "
      "ORDER BY e.id LIMIT ?3",
      source_columns(k), k.item, k.active, from_clause(k), scope_filter, visibility(k, visible_only));
}

// Every statement text is built once: it depends only on kind, scope and visibility.
const std::string& statement(CatalogKind kind, CatalogScope scope, bool visible_only, bool count) {
  // The initializer runs on the first call, once even when threads race, and the returned
  // references stay valid afterwards. The array is indexed by kind, then slot, then visibility: 9
  // x 4 x 2 = 72 texts.
  static const auto texts = [] {
    std::array<std::array<std::array<std::string, 2>, 4>, kKinds.size()> out;
    for (size_t k = 0; k < kKinds.size(); ++k) {
      for (int v = 0; v < 2; ++v) {
        // Slots 0 to 2 are the values of `CatalogScope`, and slot 3 holds the count, which does
        // not depend on scope. A further scope would need this bound, the array size and the
        // count's slot changed together.
        for (int s = 0; s < 3; ++s)
          out[k][s][v] = page_text(static_cast<CatalogKind>(k), static_cast<CatalogScope>(s), v == 1);
        out[k][3][v] = count_text(static_cast<CatalogKind>(k), v == 1);
      }
    }
    return out;
  }();
  return texts[static_cast<size_t>(kind)][count ? 3 : static_cast<size_t>(scope)][visible_only ? 1 : 0];
}

// Reads the project anew on each call, which lets the second call in a catalog read notice a
// change made since the first. A failed project lookup is passed on as it is.
core::Status require_revision(opening::StoreHandle& store, const std::string& project_id, uint64_t expected) {
  KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store, project_id));
  if (project.project_revision != expected)
    return core::fail(core::Error::revision_conflict(expected, project.project_revision));
  return {};
}

}  // namespace

std::string_view catalog_kind_name(CatalogKind kind) {
  return kind_sql(kind).name;
}

std::string_view catalog_scope_name(CatalogScope scope) {
  switch (scope) {
    case CatalogScope::Active:
      return "active";
    case CatalogScope::Retired:
      return "retired";
    case CatalogScope::All:
      break;
  }
  return "all";
}

core::Result<CatalogPage> object_catalog_counts(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t project_revision, CatalogKind kind,
                                                CatalogScope scope,
                                                const std::optional<CatalogCursor>& cursor, uint64_t limit,
                                                bool visible_only) {
  // The limit is checked before anything is read, and its upper bound also keeps `limit + 1` and
  // the signed cast below in range.
  if (limit < 1 || limit > 200) return core::fail(core::Error::invalid_input("catalog limit must be 1..200"));
  KIV_TRY(require_revision(store, project_id, project_revision));
  if (cursor) {
    // The position in a cursor means something only within the listing that issued it, so every
    // part that selects the listing must agree with the request.
    if (cursor->version != 1 || cursor->project_id != project_id || cursor->kind != kind ||
        cursor->scope != scope)
      return core::fail(
          core::Error::invalid_input("cursor belongs to another version, project, kind or scope"));
    // The requested revision has already been found current, so a difference here means the cursor
    // is the stale side. A cursor of revision 20 used at revision 21 reports expected 20, actual
    // 21.
    if (cursor->project_revision != project_revision)
      return core::fail(core::Error::revision_conflict(cursor->project_revision, project_revision));
  }
  sqlite::Connection& connection = store.connection;
  CatalogPage page{
      .project_id = project_id, .project_revision = project_revision, .kind = kind, .scope = scope};
  {
    KIV_TRY_ASSIGN(sqlite::Statement counts,
                   connection.query(statement(kind, scope, visible_only, true), project_id));
    // An aggregate without GROUP BY gives one row even over an empty table, so a missing row is
    // reported as an error, not read as zero.
    KIV_TRY_ASSIGN(bool row, counts.step());
    if (!row) return core::fail(sqlite::Connection::no_row_error());
    KIV_TRY_ASSIGN(page.active_total, counts.get<uint64_t>(0));
    KIV_TRY_ASSIGN(page.retired_total, counts.get<uint64_t>(1));
  }
  std::vector<records::ObjectCatalogRow> rows;
  {
    // Stays empty without a cursor, which the statement's `?2 IS NULL` test takes as a start from
    // the first id.
    std::optional<std::string> after;
    if (cursor) after = cursor->after_id;
    // One row more than asked for shows whether another page exists without a further query.
    KIV_TRY_ASSIGN(sqlite::Statement statement_rows,
                   connection.query(statement(kind, scope, visible_only, false), project_id, after,
                                    static_cast<int64_t>(limit + 1)));
    KIV_TRY_ASSIGN(rows, records::read_object_catalog_rows(statement_rows));
  }
  // With limit 1 and rows W1 and W2, W2 is dropped and the cursor points after W1, so the next
  // page begins with W2. Exactly `limit` rows mean the end, and no cursor is set.
  if (rows.size() > limit) {
    rows.resize(limit);
    page.has_more = true;
    // Refers into `rows`, so the id has to be copied out before the loop below moves the objects
    // away.
    const core::Json& last = rows.back().object;
    if (!last.is_object() || !last.contains("id") || !last["id"].is_string())
      return core::fail(core::Error::storage("catalog row has no identity"));
    std::string id = last["id"].get<std::string>();
    // The cursor's encoded form carries this id as a ULID, so a malformed one is reported here as
    // a storage error.
    if (!core::ulid::is_valid(id))
      return core::fail(core::Error::storage(fmt::format("catalog identity: invalid ULID {}", id)));
    page.next_cursor = CatalogCursor{1, project_id, project_revision, kind, scope, std::move(id)};
  }
  page.items.reserve(rows.size());
  for (records::ObjectCatalogRow& row : rows)
    page.items.push_back(CatalogItem{std::move(row.source), std::move(row.object), row.active});
  // A page is never mixed from two revisions.
  KIV_TRY(require_revision(store, project_id, project_revision));
  // Counts the whole listing for the requested scope, not just this page, and is the same
  // whichever page is read.
  page.total = scope == CatalogScope::Active    ? page.active_total
               : scope == CatalogScope::Retired ? page.retired_total
                                                : page.active_total + page.retired_total;
  return page;
}

core::Result<CatalogPage> object_catalog_entry(opening::StoreHandle& store, const std::string& project_id,
                                               uint64_t project_revision, CatalogKind kind,
                                               CatalogScope scope, const std::optional<CatalogCursor>& cursor,
                                               uint64_t limit) {
  return object_catalog_counts(store, project_id, project_revision, kind, scope, cursor, limit, false);
}

core::Result<projection::ProjectedRow<core::Json>> find_object_kind(opening::StoreHandle& store,
                                                                    const std::string& project_id,
                                                                    core::EntityKind kind,
                                                                    const std::string& reference) {
  if (kind == core::EntityKind::Decision || kind == core::EntityKind::Evidence)
    return core::fail(
        core::Error::unsupported_op("use the decision/evidence domain reader for these object kinds"));
  // With `by_id` a reference is compared with ids as well as keys. One object's key may equal
  // another's id, so several rows can match and the count has to be checked.
  KIV_TRY_ASSIGN(std::vector<projection::ProjectedRow<core::Json>> rows,
                 projection::query_projected_objects(store.connection, project_id, kind,
                                                     {.reference = reference, .by_id = true}));
  const std::string_view name = projection::entity_display_name(kind);
  if (rows.empty()) return core::fail(core::Error::not_found(fmt::format("{} {}", name, reference)));
  if (rows.size() > 1)
    return core::fail(core::Error::invalid_input(fmt::format("ambiguous {} reference {}", name, reference)));
  return std::move(rows.front());
}

core::Result<std::vector<projection::ProjectedRow<core::Goal>>> list_goals(opening::StoreHandle& store,
                                                                           const std::string& project_id) {
  // Turns an unknown project into NotFound, which keeps it distinct from a project that has no
  // goals.
  KIV_TRY(sources::find_project_by_id(store, project_id));
  return projection::query_projected_goals(store.connection, project_id);
}

core::Result<std::vector<core::query::AssessedRule>> list_rules(
    opening::StoreHandle& store, const std::string& project_id,
    const core::query::RuleScopeContext& context) {
  KIV_TRY(sources::find_project_by_id(store, project_id));
  KIV_TRY_ASSIGN(std::vector<projection::ProjectedRow<core::Rule>> rules,
                 projection::query_projected_rules(store.connection, project_id));
  std::vector<core::query::AssessedRule> out;
  out.reserve(rules.size());
  // Keeps the query's order. The freshness is read through `row.source`, so this relies on every
  // projected rule arriving with its source.
  for (const auto& row : rules)
    out.push_back(core::query::assess_rule_applicability(row.record, row.source->freshness, context));
  return out;
}

}  // namespace kiv::store::catalog

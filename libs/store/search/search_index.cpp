#include "store/search/search_index.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/cross_check.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "core/ulid.hpp"
#include "store/search/search_text.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::search {

KIV_ROW_LAYOUT(IndexRow, index_row, column<&R::id>(), column<&R::external_key>(), column<&R::title>(),
               column<&R::summary>(), column<&R::status>(), column<&R::work_item_key>(),
               column<&R::source_ref_json>(), column<&R::source_id>(), column<&R::revision>(),
               column<&R::status_from_payload>());

namespace {

// How one kind's rows are read: the table and the expressions of the row's columns.
struct KindSource {
  std::string_view kind;
  std::string_view table;
  std::string_view external_key;
  std::string_view title;
  std::string_view summary;
  std::string_view status;
  std::string_view work_item_key;
  std::string_view source_ref;
  std::string_view source_id;
  std::string_view revision;
  std::string_view status_from_payload;
  std::string_view activity;
};

constexpr std::string_view kActiveOfActiveSource =
    "AND e.active=1 AND EXISTS(SELECT 1 FROM sources s WHERE s.id=e.source_id AND s.project_id=e.project_id "
    "AND "
    "s.active=1)";
constexpr std::string_view kActiveEvidence =
    "AND e.active=1 AND (e.source_id IS NULL OR EXISTS(SELECT 1 FROM sources s WHERE s.id=e.source_id AND "
    "s.project_id=e.project_id AND s.active=1))";
constexpr std::string_view kOwnWorkItemKey =
    "(SELECT external_key FROM work_items WHERE id=e.work_item_id AND project_id=e.project_id)";

constexpr std::array<KindSource, 7> kSources = {{
    {"goal", "goals", "e.external_key", "e.title", "''", "e.status", "NULL", "e.source_ref_json",
     "e.source_id", "e.revision", "0", kActiveOfActiveSource},
    // A plan's own summary is not indexed: its document summary falls back to the title.
    {"plan", "plans", "e.external_key", "e.title", "''", "e.status", "NULL", "e.source_ref_json",
     "e.source_id", "e.revision", "0", kActiveOfActiveSource},
    {"rule", "rules", "e.external_key", "e.title", "e.text", "e.severity", "NULL", "e.source_ref_json",
     "e.source_id", "e.revision", "0", kActiveOfActiveSource},
    {"work_item", "work_items", "e.external_key", "e.title", "e.summary", "e.status", "e.external_key",
     "e.source_ref_json", "e.source_id", "e.revision", "0", kActiveOfActiveSource},
    {"decision", "decisions", "e.external_key", "e.title", "e.decision", "e.status", "NULL",
     "e.source_ref_json", "e.source_id", "e.revision", "0", kActiveOfActiveSource},
    {"evidence", "evidence", "e.external_key", "e.evidence_type", "e.summary", "e.level", kOwnWorkItemKey,
     "e.source_ref_json", "e.source_id", "e.revision", "0", kActiveEvidence},
    {"event", "events", "e.id", "e.event_type", "e.summary",
     "CASE WHEN json_type(e.payload_json,'$.status')='text' THEN json_extract(e.payload_json,'$.status') "
     "ELSE "
     "e.event_type END",
     kOwnWorkItemKey, "NULL", "NULL", "e.project_revision",
     "coalesce(json_type(e.payload_json,'$.status')='text',0)", ""},
}};

// `order` is the id, or the id without its index: the later events are sought
// in the revision index and sorted, not walked in the id index from the first.
std::string select_rows_sql(const KindSource& k, std::string_view visibility,
                            std::string_view order = "e.id") {
  return fmt::format(
      "SELECT e.id,{},{},{},{},{},{},{},{},{} FROM {} e WHERE e.project_id=?1 {} AND {} ORDER BY {}",
      k.external_key, k.title, k.summary, k.status, k.work_item_key, k.source_ref, k.source_id, k.revision,
      k.status_from_payload, k.table, k.activity, visibility, order);
}

// A stored record changes its revision with its content (a record declared
// again unchanged keeps it) and its stored provenance with its place in the
// source, so a document still holds what indexing its row gives while the
// row's revision, key, status, work item key, provenance and source are the
// ones the document was made from, and the row's source is fresh at the
// version that projected it (the curation of reviewed text reads that source):
// a row that follows its source (source_revision 0) names the version its
// source is at.
std::string document_current_sql(const KindSource& k) {
  return fmt::format(
      "e.revision=d.revision AND e.external_key=d.external_key AND ({}) IS d.status AND ({}) IS "
      "d.work_item_key AND e.source_ref_json IS d.source_ref_json AND e.source_id IS d.source_id AND "
      "(e.source_id IS NULL OR EXISTS(SELECT 1 FROM sources s WHERE s.id=e.source_id AND "
      "s.project_id=e.project_id AND s.freshness='fresh' AND (e.source_revision=0 OR "
      "s.revision=e.source_revision)))",
      k.status, k.work_item_key);
}

// The constant selections, built once from the table above: [scoped][kind],
// the events after the revision ?2 (the events an index built at ?2 lacks),
// and for each other kind the documents whose row changed, went or left the
// view since, and the rows that have no document.
struct RowSelections {
  std::array<std::array<std::string, 7>, 2> kinds;
  std::string later_events;
  std::array<std::string, 6> changed_documents;
  std::array<std::string, 6> undocumented_rows;
  // The same two, of the rows of the sources in the JSON array ?2 only.
  std::array<std::string, 6> changed_in_sources;
  std::array<std::string, 6> undocumented_in_sources;
};

const RowSelections& row_selections() {
  static const auto selections = [] {
    RowSelections out;
    for (size_t i = 0; i < kSources.size(); ++i) {
      out.kinds[0][i] = select_rows_sql(kSources[i], "1");
      out.kinds[1][i] = select_rows_sql(
          kSources[i],
          fmt::format("EXISTS(SELECT 1 FROM temp.kiv_read_visibility v WHERE v.kind='{}' AND v.id=e.id)",
                      kSources[i].table));
    }
    out.later_events = select_rows_sql(kSources.back(), "e.project_revision>?2", "+e.id");
    for (size_t i = 0; i + 1 < kSources.size(); ++i) {
      const KindSource& k = kSources[i];
      out.changed_documents[i] = fmt::format(
          "SELECT d.rowid FROM search_documents d WHERE d.project_id=?1 AND d.kind='{}' AND NOT EXISTS("
          "SELECT 1 FROM {} e WHERE e.id=d.entity_id AND e.project_id=d.project_id {} AND {})",
          k.kind, k.table, k.activity, document_current_sql(k));
      const std::string undocumented = fmt::format(
          "NOT EXISTS(SELECT 1 FROM search_documents d WHERE d.project_id=e.project_id AND "
          "d.kind='{}' AND d.entity_id=e.id)",
          k.kind);
      out.undocumented_rows[i] = select_rows_sql(k, undocumented);
      constexpr std::string_view kInSources = "e.source_id IN (SELECT value FROM json_each(?2))";
      out.changed_in_sources[i] = fmt::format(
          "SELECT d.rowid FROM {} e JOIN search_documents d ON d.project_id=e.project_id AND d.kind='{}' AND "
          "d.entity_id=e.id WHERE e.project_id=?1 AND {} AND NOT (1 {} AND {})",
          k.table, k.kind, kInSources, k.activity, document_current_sql(k));
      out.undocumented_in_sources[i] = select_rows_sql(k, fmt::format("{} AND {}", kInSources, undocumented));
    }
    return out;
  }();
  return selections;
}

// A row whose identifying texts carry a secret is left out of the index.
bool passes_screen(const IndexRow& row) {
  core::Json screened = core::Json::array();
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? core::Json(*s) : core::Json(nullptr);
  };
  screened.push_back(row.external_key);
  screened.push_back(text_or_null(row.status));
  screened.push_back(text_or_null(row.work_item_key));
  screened.push_back(text_or_null(row.source_ref_json));
  return core::secrets::reject_secret_value(screened).has_value();
}

// The last segment of an event type after its final '.' or '_'.
std::string event_type_status(std::string_view event_type) {
  const size_t cut = event_type.find_last_of("._");
  return std::string(cut == std::string_view::npos ? event_type : event_type.substr(cut + 1));
}

core::Status index_row_document(opening::StoreHandle& store, const std::string& project_id,
                                std::string_view kind, const IndexRow& row, const ReviewChecks& checks) {
  if (!passes_screen(row)) return {};
  const std::string title = curate_search_text(store, project_id, kind, row, row.title, kTitleLimit, checks);
  const std::string& summary_text = row.summary.empty() ? row.title : row.summary;
  const std::string summary =
      curate_search_text(store, project_id, kind, row, summary_text, kSummaryLimit, checks);
  const std::string terms = han_terms(title + " " + summary);
  std::optional<std::string> status = row.status;
  if (kind == "event" && !row.status_from_payload && status) status = event_type_status(*status);

  KIV_TRY(store.connection.execute(
      "INSERT INTO search_documents(project_id,entity_id,kind,external_key,title,summary,terms,status,"
      "work_item_key,source_ref_json,source_id,revision) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      project_id, row.id, kind, row.external_key, title, summary, terms, status, row.work_item_key,
      row.source_ref_json, row.source_id, row.revision));
  return {};
}

// Reads the rows of one selection and indexes them one by one, in id order.
template <class... Args>
core::Status index_selection(opening::StoreHandle& store, const std::string& project_id,
                             std::string_view kind, const std::string& selection, const ReviewChecks& checks,
                             const Args&... args) {
  std::vector<IndexRow> rows;
  {
    KIV_TRY_ASSIGN(sqlite::Statement select, store.connection.query(selection, project_id, args...));
    KIV_TRY_ASSIGN(rows, index_row().read_all(select));
  }
  for (const IndexRow& row : rows) KIV_TRY(index_row_document(store, project_id, kind, row, checks));
  return {};
}

// Removes the project's full-text rows. The FTS5 delete command needs each
// row's old values and so runs before the documents go; when no other project
// has documents, emptying the whole full-text index is the same and far cheaper.
core::Status delete_full_text_rows(sqlite::Connection& connection, const std::string& project_id) {
  KIV_TRY_ASSIGN(bool others,
                 connection.query_value<bool>(
                     "SELECT EXISTS(SELECT 1 FROM search_documents WHERE project_id<>?1)", project_id));
  if (!others) return connection.exec("INSERT INTO search_fts(search_fts) VALUES('delete-all')");
  KIV_TRY(connection.execute(
      "INSERT INTO search_fts(search_fts,rowid,external_key,title,summary,terms)\n"
      "SELECT 'delete',rowid,external_key,title,summary,terms FROM search_documents WHERE project_id=?1",
      project_id));
  return {};
}

// The revision an index of the current policy was built for, if there is one.
core::Result<std::optional<uint64_t>> built_revision(sqlite::Connection& connection,
                                                     const std::string& project_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement state,
      connection.query("SELECT project_revision,policy_version FROM search_state WHERE project_id=?1",
                       project_id));
  KIV_TRY_ASSIGN(bool found, state.step());
  if (!found) return std::optional<uint64_t>{};
  KIV_TRY_ASSIGN(int64_t revision, state.get_int64(0));
  KIV_TRY_ASSIGN(int64_t policy, state.get_int64(1));
  if (revision < 0 || policy != static_cast<int64_t>(kIndexPolicyVersion)) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(static_cast<uint64_t>(revision));
}

// The rows a source's writes since `built` may have changed: those of the
// sources its events name (as a JSON array), or every row when one of them
// names none.
core::Result<std::optional<std::string>> written_sources(sqlite::Connection& connection,
                                                         const std::string& project_id, uint64_t built) {
  KIV_TRY_ASSIGN(
      sqlite::Statement named,
      connection.query("SELECT count(*) FILTER (WHERE json_type(payload_json,'$.source_id') IS NOT "
                       "'text'),coalesce(json_group_array(DISTINCT json_extract(payload_json,'$."
                       "source_id')),'[]') FROM events WHERE project_id=?1 AND project_revision>?2 "
                       "AND substr(event_type,1,7)='source.'",
                       project_id, static_cast<int64_t>(built)));
  KIV_TRY_ASSIGN(bool found, named.step());
  if (!found) return core::fail(core::Error::storage("the written sources gave no row"));
  KIV_TRY_ASSIGN(int64_t unnamed, named.get_int64(0));
  if (unnamed > 0) return std::optional<std::string>();
  KIV_TRY_ASSIGN(std::string list, named.get<std::string>(1));
  return std::optional<std::string>(std::move(list));
}

// Removes the documents whose row changed, went or left the view since the
// index was built (events never change), with their full-text rows: of every
// row, or of the rows of the sources in `sources`.
core::Status drop_changed_documents(sqlite::Connection& connection, const std::string& project_id,
                                    const RowSelections& selections,
                                    const std::optional<std::string>& sources) {
  core::Json rowids = core::Json::array();
  for (size_t i = 0; i < selections.changed_documents.size(); ++i) {
    // Evidence may stand without a source, and its rows have no index by source.
    const bool every = !sources || i + 1 == selections.changed_documents.size();
    KIV_TRY_ASSIGN(sqlite::Statement changed,
                   every ? connection.query(selections.changed_documents[i], project_id)
                         : connection.query(selections.changed_in_sources[i], project_id, *sources));
    while (true) {
      KIV_TRY_ASSIGN(bool more, changed.step());
      if (!more) break;
      KIV_TRY_ASSIGN(int64_t rowid, changed.get_int64(0));
      rowids.push_back(rowid);
    }
  }
  if (rowids.empty()) return {};
  const std::string list = core::json::compact(rowids);
  KIV_TRY(connection.execute(
      "INSERT INTO search_fts(search_fts,rowid,external_key,title,summary,terms)\n"
      "SELECT 'delete',rowid,external_key,title,summary,terms FROM search_documents WHERE rowid IN "
      "(SELECT value FROM json_each(?1))",
      list));
  KIV_TRY(connection.execute("DELETE FROM search_documents WHERE rowid IN (SELECT value FROM json_each(?1))",
                             list));
  return {};
}

// Every document of the project in a fixed order, rowids aside.
core::Result<std::string> dump_documents(sqlite::Connection& connection, const std::string& project_id) {
  return connection.query_value<std::string>(
      "SELECT coalesce(json_group_array(json_array(kind,entity_id,external_key,title,summary,terms,status,"
      "work_item_key,source_ref_json,source_id,revision)),'[]') FROM (SELECT * FROM search_documents WHERE "
      "project_id=?1 ORDER BY kind,entity_id)",
      project_id);
}

// An index extended since an earlier revision holds the documents and the
// full-text rows a rebuild from nothing at the same revision writes.
void cross_check_extension(opening::StoreHandle& store, const std::string& project_id,
                           uint64_t project_revision, const ReviewChecks& checks) {
  constexpr std::string_view kPath = "the search index extension";
  auto& connection = store.connection;
  auto check = [&](const auto& done, std::string_view step) {
    if (!done) core::cross_check_failed(kPath, fmt::format("{}: {}", step, done.error().display()));
  };
  check(connection.exec("INSERT INTO search_fts(search_fts,rank) VALUES('integrity-check',1)"),
        "the extended full-text rows");
  auto extended = dump_documents(connection, project_id);
  if (!extended) core::cross_check_failed(kPath, extended.error().display());
  check(connection.exec("SAVEPOINT kiv_search_rebuild"), "savepoint");
  check(connection.execute("UPDATE search_state SET policy_version=-1 WHERE project_id=?1", project_id),
        "the stale state");
  check(refresh_search_index(store, project_id, project_revision, false, checks), "the rebuild");
  auto rebuilt = dump_documents(connection, project_id);
  check(connection.exec("ROLLBACK TO kiv_search_rebuild; RELEASE kiv_search_rebuild"), "rollback");
  if (!rebuilt) core::cross_check_failed(kPath, rebuilt.error().display());
  if (*rebuilt != *extended) core::cross_check_failed(kPath, "the documents differ from a rebuild's");
}

}  // namespace

std::string curate_search_text(opening::StoreHandle& store, const std::string& project_id,
                               std::string_view kind, const IndexRow& row, std::string_view text,
                               size_t limit, const ReviewChecks& checks) {
  if (!core::ulid::is_valid(row.id) || !row.source_id || row.revision < 0) return redact_text(text, limit);
  const ReviewedEntity entity{row.id, std::string(kind), static_cast<uint64_t>(row.revision)};
  if (!checks.verify_entity(store.connection, project_id, entity, text)) return redact_text(text, limit);
  std::string excerpt = excerpt_text(text, limit);
  if (excerpt.empty() || excerpt == kOmittedText) return excerpt;
  // An excerpt equal to the text it was cut from was checked already.
  if (excerpt != text && !checks.verify_entity(store.connection, project_id, entity, excerpt))
    return std::string(kRedactedText);
  return excerpt;
}

core::Result<bool> search_index_current(sqlite::Connection& connection, const std::string& project_id,
                                        uint64_t project_revision) {
  KIV_TRY_ASSIGN(const std::optional<uint64_t> built, built_revision(connection, project_id));
  return built == project_revision;
}

core::Status make_private_search_index(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(bool made, connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM temp.sqlite_schema "
                                                         "WHERE name='search_documents')"));
  if (made) return {};
  // The store's definitions less their references into the store, which a
  // temporary table cannot make.
  return connection.exec(
      "CREATE TEMP TABLE search_documents(rowid INTEGER PRIMARY KEY,project_id TEXT NOT NULL,entity_id TEXT "
      "NOT "
      "NULL,kind TEXT NOT NULL,external_key TEXT NOT NULL,title TEXT NOT NULL,summary TEXT NOT NULL,terms "
      "TEXT "
      "NOT NULL,status TEXT,work_item_key TEXT,source_id TEXT,source_ref_json TEXT CHECK(source_ref_json IS "
      "NULL OR json_valid(source_ref_json)),revision INTEGER NOT NULL,UNIQUE(project_id,kind,entity_id)) "
      "STRICT;"
      "CREATE INDEX temp.search_filter ON search_documents(project_id,kind,status,work_item_key);"
      "CREATE VIRTUAL TABLE temp.search_fts USING fts5(external_key,title,summary,terms,"
      "content='search_documents',content_rowid='rowid',tokenize='unicode61');"
      "CREATE TEMP TABLE search_state(project_id TEXT PRIMARY KEY,project_revision INTEGER NOT NULL,"
      "policy_version INTEGER NOT NULL) STRICT;");
}

core::Status refresh_search_index(opening::StoreHandle& store, const std::string& project_id,
                                  uint64_t project_revision, bool scoped, const ReviewChecks& checks) {
  auto& connection = store.connection;
  KIV_TRY_ASSIGN(const std::optional<uint64_t> built, built_revision(connection, project_id));
  if (built == project_revision) return {};

  // An event's document is the event's own texts and its work item's key, none
  // of which ever changes: an index built at an earlier revision holds every
  // event up to it as a rebuild would, and only the later events are added.
  // Every other kind is indexed again, and a scoped read, whose visibility is
  // its own, always starts from nothing.
  const bool extend = built && *built < project_revision && !scoped;
  const RowSelections& selections = row_selections();
  // Only a source's writes (its registration, configuration, relocation,
  // retirement, freshness and projection, each under a "source." event) change
  // the rows of the other kinds or what their documents are made from: after
  // any other write their documents all stand.
  bool records_moved = !extend;
  std::optional<std::string> sources;
  if (extend) {
    KIV_TRY_ASSIGN(records_moved,
                   connection.query_value<bool>(
                       "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND project_revision>?2 AND "
                       "substr(event_type,1,7)='source.')",
                       project_id, static_cast<int64_t>(*built)));
    if (records_moved) {
      KIV_TRY_ASSIGN(sources, written_sources(connection, project_id, *built));
      KIV_TRY(drop_changed_documents(connection, project_id, selections, sources));
    }
  } else {
    KIV_TRY(delete_full_text_rows(connection, project_id));
    KIV_TRY(connection.execute("DELETE FROM search_documents WHERE project_id=?1", project_id));
  }

  // Every document written from here on takes a rowid above the table's last.
  KIV_TRY_ASSIGN(const int64_t last_kept,
                 connection.query_value<int64_t>("SELECT coalesce(max(rowid),0) FROM search_documents"));
  for (size_t i = 0; i < kSources.size(); ++i) {
    const bool events = i + 1 == kSources.size();
    if (events && extend) {
      KIV_TRY(index_selection(store, project_id, kSources[i].kind, selections.later_events, checks,
                              static_cast<int64_t>(*built)));
    } else if (extend) {
      if (!records_moved) continue;
      if (sources && i + 2 < kSources.size()) {
        KIV_TRY(index_selection(store, project_id, kSources[i].kind, selections.undocumented_in_sources[i],
                                checks, *sources));
      } else {
        KIV_TRY(
            index_selection(store, project_id, kSources[i].kind, selections.undocumented_rows[i], checks));
      }
    } else {
      KIV_TRY(
          index_selection(store, project_id, kSources[i].kind, selections.kinds[scoped ? 1 : 0][i], checks));
    }
  }
  // The documents written now are the project's newest, so their full-text rows are written in one
  // statement: every document of a rebuild, the added ones of an extension.
  KIV_TRY(connection.execute(
      "INSERT INTO search_fts(rowid,external_key,title,summary,terms) SELECT "
      "rowid,external_key,title,summary,terms FROM search_documents WHERE rowid>?2 AND +project_id=?1",
      project_id, last_kept));

  KIV_TRY(connection.execute(
      "INSERT INTO search_state(project_id,project_revision,policy_version) VALUES(?1,?2,?3)\n"
      "ON CONFLICT(project_id) DO UPDATE SET "
      "project_revision=excluded.project_revision,policy_version=excluded.policy_version",
      project_id, project_revision, kIndexPolicyVersion));
  if constexpr (core::kCrossCheck) {
    if (extend) cross_check_extension(store, project_id, project_revision, checks);
  }
  return {};
}

}  // namespace kiv::store::search

#include "store/search/search_query.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "core/codec/record_layout.hpp"
#include "core/cross_check.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "store/opening/store_open.hpp"
#include "store/search/search_index.hpp"
#include "store/search/search_text.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::core::codec {

using store::search::SearchHit;
using store::search::SearchQuery;
using store::search::SearchResult;

KIV_RECORD_LAYOUT(SearchQuery, .fields = {field<&R::text>(), field<&R::kind>(), field<&R::status>(),
                                          field<&R::work_item_key>(), field<&R::limit>()});
KIV_RECORD_LAYOUT(SearchHit, .fields = {field<&R::id, AsUlid>(), field<&R::kind>(), field<&R::external_key>(),
                                        field<&R::title>(), field<&R::summary>(), field<&R::status>(),
                                        field<&R::work_item_key>(), field<&R::source_ref>(),
                                        field<&R::source_freshness>(), field<&R::origin>(),
                                        field<&R::revision>(), field<&R::rank>()});
KIV_RECORD_LAYOUT(SearchResult, .fields = {field<&R::hits>(), field<&R::project_revision>(),
                                           field<&R::index_policy_version>(), field<&R::truncated>()});

}  // namespace kiv::core::codec

namespace kiv::store::search {
// A column holding one word of a codec enumeration (a source's freshness).
struct EnumWord {};
}  // namespace kiv::store::search

namespace kiv::store::sqlite {

template <class E>
requires std::is_enum_v<E>
struct ColumnCodec<E, search::EnumWord> {
  static core::Result<E> read(const Statement& row, int column) {
    KIV_TRY_ASSIGN(std::string word, row.get_text(column));
    auto value = core::codec::read<E>(core::Json(std::move(word)));
    if (!value) return core::fail(row.column_error(column, value.error().display()));
    return *value;
  }
};

}  // namespace kiv::store::sqlite

namespace kiv::store::search {
namespace {

// The selection fills every member but `origin`, which follows from `source_ref`.
KIV_ROW_LAYOUT(SearchHit, hit_row, column<&R::id, AsUlid>(), column<&R::kind>(), column<&R::external_key>(),
               column<&R::title>(), column<&R::summary>(), column<&R::status>(), column<&R::work_item_key>(),
               column<&R::source_ref, JsonText>(), column<&R::source_freshness, EnumWord>(),
               column<&R::revision>(), column<&R::rank>());

// A document's provenance is its row's (store/records/row_provenance.hpp): one that follows its
// source takes its revision and fingerprint from the source's row, json_set replacing them in place.
constexpr std::string_view kSelectHead =
    "SELECT d.entity_id,d.kind,d.external_key,d.title,d.summary,d.status,d.work_item_key,"
    "CASE WHEN json_extract(d.source_ref_json,'$.source_revision')=0 THEN json_set(d.source_ref_json,"
    "'$.source_fingerprint',s.fingerprint,'$.source_revision',s.revision) ELSE d.source_ref_json END,"
    "s.freshness,d.revision,";
constexpr std::string_view kSelectFilters =
    " LEFT JOIN sources s ON d.source_id=s.id AND d.project_id=s.project_id WHERE d.project_id=?1 AND (?2 IS "
    "NULL "
    "OR d.kind=?2) AND (?3 IS NULL OR d.status=?3) AND (?4 IS NULL OR d.work_item_key=?4) AND ";
constexpr std::string_view kSelectOrder = " ORDER BY score,d.kind,d.external_key LIMIT ?6";

const std::string& select_sql(bool with_text) {
  // bm25 weights per full-text column: external_key, title, summary, terms.
  static const std::string kWithText = fmt::format(
      "{}bm25(search_fts,8.0,4.0,1.0,0.5) AS score FROM search_documents d JOIN search_fts ON "
      "search_fts.rowid=d.rowid{}search_fts MATCH ?5{}",
      kSelectHead, kSelectFilters, kSelectOrder);
  static const std::string kWithoutText = fmt::format("{}0.0 AS score FROM search_documents d{}?5 IS NULL{}",
                                                      kSelectHead, kSelectFilters, kSelectOrder);
  return with_text ? kWithText : kWithoutText;
}

// Each text of the query as given must be UTF-8: a query is input, and its
// echo in the answer must not be what fails.
core::Status check_query_texts(const SearchQuery& query) {
  for (const std::optional<std::string>* text :
       {&query.text, &query.kind, &query.status, &query.work_item_key})
    if (*text && !core::text::is_valid_utf8(**text))
      return core::fail(core::Error::invalid_input("search query must be UTF-8 text"));
  return {};
}

core::Status check_query(const SearchQuery& query) {
  KIV_TRY(check_query_texts(query));
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(query)));
  if (query.limit < 1 || query.limit > kMaxSearchLimit)
    return core::fail(core::Error::invalid_input(std::string(kSearchLimitRule)));
  if (query.kind) {
    bool known = false;
    for (std::string_view kind : kDocumentKinds) known = known || kind == *query.kind;
    if (!known) return core::fail(core::Error::invalid_input(std::string(kSearchKindRule)));
  }
  return {};
}

// A transaction in which the project's index is current for the revision
// read inside it: a write transaction on a store that can be written, or a
// step of a read in place, which may write its temporary tables until the
// step has ended (a step that wrote them ends only while it may).
struct IndexedRead {
  std::optional<opening::TemporaryTables> writable;
  sqlite::Transaction transaction;
  uint64_t project_revision = 0;
};

core::Result<uint64_t> indexed_revision(sqlite::Connection& connection, const std::string& project_id) {
  KIV_TRY_ASSIGN(std::optional<uint64_t> revision,
                 connection.query_optional_value<uint64_t>(
                     "SELECT project_revision FROM projects WHERE id=?1", project_id));
  if (!revision) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  return *revision;
}

core::Result<IndexedRead> begin_indexed_read(opening::StoreHandle& store, const std::string& project_id,
                                             bool scoped, const ReviewChecks& checks) {
  auto& connection = store.connection;
  if (!opening::is_read_in_place(store)) {
    KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                   sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
    KIV_TRY_ASSIGN(uint64_t revision, indexed_revision(connection, project_id));
    KIV_TRY(refresh_search_index(store, project_id, revision, scoped, checks));
    return IndexedRead{std::nullopt, std::move(transaction), revision};
  }
  // A read in place holds one state: what it reads before its step is what
  // the step reads. It answers from the store's index when that is current,
  // and otherwise builds one of its own beside it.
  KIV_TRY_ASSIGN(uint64_t revision, indexed_revision(connection, project_id));
  KIV_TRY_ASSIGN(bool current, search_index_current(connection, project_id, revision));
  std::optional<opening::TemporaryTables> writable;
  if (!current) {
    KIV_TRY_ASSIGN(writable, opening::TemporaryTables::open(store));
  }
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  if (!current) {
    KIV_TRY(make_private_search_index(connection));
    KIV_TRY(refresh_search_index(store, project_id, revision, scoped, checks));
  }
  return IndexedRead{std::move(writable), std::move(transaction), revision};
}

void cross_check_private_index(opening::StoreHandle& read, const std::string& project_id,
                               const SearchQuery& query, const ReviewChecks& checks,
                               const SearchResult& found) {
  auto copy = opening::snapshot_into_memory_for_cross_check(read, opening::memory_copy_limit());
  if (!copy && opening::is_too_large_for_memory(copy.error())) return;
  if (!copy)
    core::cross_check_failed("search in place", "the read could not be copied: " + copy.error().text);
  auto again = search_documents(*copy, project_id, query, false, checks);
  if (!again) core::cross_check_failed("search in place", "the copy's search failed: " + again.error().text);
  if (core::codec::to_text(*again) != core::codec::to_text(found))
    core::cross_check_failed("search in place", "the copy's hits differ");
}

}  // namespace

core::Result<std::optional<std::string>> validate_search_query(const SearchQuery& query) {
  KIV_TRY(check_query(query));
  if (!query.text) return std::optional<std::string>();
  KIV_TRY_ASSIGN(std::string match, build_match_expression(*query.text));
  return std::optional<std::string>(std::move(match));
}

core::Status update_search_index(opening::StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(IndexedRead indexed, begin_indexed_read(store, project_id, false, default_review_checks()));
  return indexed.transaction.commit();
}

core::Result<SearchResult> search_documents(opening::StoreHandle& store, const std::string& project_id,
                                            const SearchQuery& query, bool scoped,
                                            const ReviewChecks& checks) {
  KIV_TRY_ASSIGN(const std::optional<std::string> match, validate_search_query(query));

  auto& connection = store.connection;
  KIV_TRY_ASSIGN(IndexedRead indexed, begin_indexed_read(store, project_id, scoped, checks));
  sqlite::Transaction& transaction = indexed.transaction;

  SearchResult result{.project_revision = indexed.project_revision,
                      .index_policy_version = kIndexPolicyVersion};
  {
    KIV_TRY_ASSIGN(sqlite::Statement select,
                   connection.query(select_sql(match.has_value()), project_id, query.kind, query.status,
                                    query.work_item_key, match, query.limit + 1));
    KIV_TRY_ASSIGN(result.hits, hit_row().read_all(select));
    result.truncated = result.hits.size() > query.limit;
    if (result.truncated) result.hits.resize(query.limit);
    for (SearchHit& hit : result.hits) hit.origin = hit.source_ref ? "source" : "runtime";
  }
  core::Json output = core::Json::array();
  for (const SearchHit& hit : result.hits) output.push_back(core::codec::to_json(hit));
  KIV_TRY(checks.verify_output(connection, output));
  KIV_TRY(transaction.commit());
  // The index a read in place built beside the store answers as the store's
  // own, rebuilt on a copy of the same state, does.
  if constexpr (core::kCrossCheck) {
    if (indexed.writable && !scoped) cross_check_private_index(store, project_id, query, checks, result);
  }
  return result;
}

core::Result<SearchResult> search_entry(opening::StoreHandle& store, const std::string& project_id,
                                        const SearchQuery& query) {
  return search_documents(store, project_id, query, false);
}

}  // namespace kiv::store::search

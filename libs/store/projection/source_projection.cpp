/*
 * Brings a source's stored records and edges in line with the catalog it now declares, and lists
 * what changed for the event written with them. A catalog arrives typed or as JSON, is screened
 * for secrets and becomes a DeclaredCatalog. project_declared then marks the source stale and runs
 * apply_declared inside a write transaction. There a KindWriter for each kind, followed by one
 * EdgeWriter, compares declared items with stored rows, writes the differences and deactivates
 * what is no longer declared. The source row moves to its next revision only after the writers
 * finish, since they check and pin against the old one.
 */
#include "store/projection/source_projection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/file_url.hpp"
#include "core/json/reader.hpp"
#include "core/ledger.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/content_review/source_review.hpp"
#include "store/events/write_transaction.hpp"
#include "store/projection/record_text.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sources/proposal_binding.hpp"
#include "store/sources/row_pinning.hpp"
#include "store/sources/source_changes.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/sources/source_warnings.hpp"
#include "store/sqlite/write_batch.hpp"
#include "store/workstream/catalog_replacement.hpp"

namespace kiv::store::projection {
namespace {

// SQLite integers are signed 64-bit, so a revision must fit int64_t. The checks refuse at >= this
// value, which leaves room for the step of one: 9223372036854775806 may still become
// 9223372036854775807, and that one goes no further.
constexpr uint64_t kMaxRevision = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// A kind-specific column and the record member it is filled from.
struct KindColumn {
  // Both names are pasted into SQL text as they stand, so they must be constants and not input.
  std::string_view column;
  std::string_view member;
};

// json_extract gives an array or object as its JSON text and a scalar as a plain SQL value, so one
// expression fills both the _json columns and the simple ones.
constexpr std::array<KindColumn, 3> kGoalColumns = {
    {{"status", "status"}, {"priority", "priority"}, {"success_criteria_json", "success_criteria"}}};
constexpr std::array<KindColumn, 3> kPlanColumns = {
    {{"status", "status"}, {"summary", "summary"}, {"scope_json", "scope"}}};
constexpr std::array<KindColumn, 4> kRuleColumns = {
    {{"text", "text"}, {"severity", "severity"}, {"scope_json", "scope"}, {"unresolved_json", "unresolved"}}};
// A JSON true or false in `required` comes out of json_extract as 1 or 0.
constexpr std::array<KindColumn, 14> kWorkColumns = {{{"kind", "kind"},
                                                      {"required", "required"},
                                                      {"raw_status", "raw_status"},
                                                      {"status", "status"},
                                                      {"priority", "priority"},
                                                      {"milestone", "milestone"},
                                                      {"score", "score"},
                                                      {"evidence_level", "evidence_level"},
                                                      {"summary", "summary"},
                                                      {"next_action", "next_action"},
                                                      {"blocker", "blocker"},
                                                      {"acceptance_json", "acceptance"},
                                                      {"tags_json", "tags"},
                                                      {"paths_json", "paths"}}};
constexpr std::array<KindColumn, 5> kDecisionColumns = {{{"status", "status"},
                                                         {"decision", "decision"},
                                                         {"rationale", "rationale"},
                                                         {"affected_keys_json", "affected_keys"},
                                                         {"paths_json", "paths"}}};
// Evidence names a project in its payload too, but its project_id column is filled from the bound
// ?2 like that of the other kinds; checked_record_key and KindWriter::check make sure the two
// agree before the write.
constexpr std::array<KindColumn, 11> kEvidenceColumns = {{{"work_item_id", "work_item_id"},
                                                          {"evidence_type", "evidence_type"},
                                                          {"level", "level"},
                                                          {"summary", "summary"},
                                                          {"locator", "locator"},
                                                          {"sha256", "sha256"},
                                                          {"source_sha", "source_sha"},
                                                          {"command", "command"},
                                                          {"scope_json", "scope"},
                                                          {"branch_id", "branch_id"},
                                                          {"verified_at", "verified_at"}}};

// Builds a kind's insert-or-update from the shared columns and its own. The parameters are ?1 the
// record's compact text, ?2 the project, ?3 the source, ?4 the source revision and, only when
// `titled`, ?5 the time. For a KindColumn {"scope_json", "scope"} the value is
// json_extract(?1,'$.scope') and the update part gains scope_json=excluded.scope_json.
template <size_t N>
std::string upsert_statement(std::string_view table, const std::array<KindColumn, N>& own, bool titled) {
  // The columns are cut out of ?1 and ?1 is also stored whole, so the text must already hold its
  // final revision and stored provenance when it is bound; otherwise column and payload would
  // disagree. `active` is the constant 1, which is how an upsert brings back a deactivated row.
  std::vector<std::pair<std::string, std::string>> columns = {
      {"id", "json_extract(?1,'$.id')"},
      {"project_id", "?2"},
      {"external_key", "json_extract(?1,'$.external_key')"},
      {"source_id", "?3"},
      {"source_ref_json", "json_extract(?1,'$.source_ref')"},
      {"source_revision", "?4"},
      {"revision", "json_extract(?1,'$.revision')"},
      {"active", "1"},
      {"payload_json", "?1"}};
  if (titled) {
    // A missing or null title is turned into text, so this column is not given NULL.
    columns.emplace_back("title", "coalesce(json_extract(?1,'$.title'),'')");
    // With `titled` false the statement has no ?5, which is why write_record binds one value fewer
    // for evidence.
    columns.emplace_back("updated_at", "?5");
  }
  for (const KindColumn& c : own)
    columns.emplace_back(c.column, fmt::format("json_extract(?1,'$.{}')", c.member));
  std::string names, values, assignments;
  for (const auto& [name, value] : columns) {
    if (!names.empty()) {
      names += ',';
      values += ',';
    }
    names += name;
    values += value;
    // The project and key are equal by the very conflict that leads to the update, and the id is
    // left out so that a row keeps the id it was first stored with. The upsert itself does not
    // notice a differing id, so callers run check_identity first.
    if (name == "id" || name == "project_id" || name == "external_key") continue;
    // This list needs its own comma test: the first columns are skipped here, so it is still empty
    // when `names` is not.
    if (!assignments.empty()) assignments += ',';
    assignments += fmt::format("{0}=excluded.{0}", name);
  }
  // SQLite accepts this conflict target only if the table has a unique index over exactly
  // project_id and external_key.
  return fmt::format("INSERT INTO {}({}) VALUES({}) ON CONFLICT(project_id,external_key) DO UPDATE SET {}",
                     table, names, values, assignments);
}

// The statements are built once, at the first call, and the returned reference stays good for the
// rest of the program. The array is indexed by the enum's number, so its order must be that of
// ProjectedKind; swapping two entries would write one kind into another kind's table.
const std::string& upsert_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = {
      upsert_statement("goals", kGoalColumns, true),
      upsert_statement("plans", kPlanColumns, true),
      upsert_statement("rules", kRuleColumns, true),
      upsert_statement("work_items", kWorkColumns, true),
      upsert_statement("decisions", kDecisionColumns, true),
      upsert_statement("evidence", kEvidenceColumns, false)};
  return kStatements[static_cast<size_t>(kind)];
}

// One statement per kind, the kind's table put into a constant text.
std::array<std::string, 6> per_kind(fmt::format_string<std::string_view> pattern) {
  // Table names cannot be bound as SQL parameters, so they are formatted in, and they come from
  // kind_table rather than from input. Each text lands in the slot of its kind's number whatever
  // order kProjectedKinds has.
  std::array<std::string, 6> out;
  for (ProjectedKind k : sources::kProjectedKinds) {
    out[static_cast<size_t>(k)] = fmt::format(pattern, sources::kind_table(k));
  }
  return out;
}

// Looks a key up in the whole project and not just in one source, so that a key held by another
// source is found. Callers read the columns by position, so their order is part of the contract.
const std::string& existing_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = per_kind(
      "SELECT id,source_id,revision,payload_json,active FROM {} WHERE project_id=?1 AND external_key=?2");
  return kStatements[static_cast<size_t>(kind)];
}

// Every row the source projected before, active or not.
const std::string& source_rows_sql(ProjectedKind kind) {
  // read_stored_rows takes these columns by position. Inactive rows are included so that a key
  // declared again after its removal finds its old id and carries on from its old revision.
  static const std::array<std::string, 6> kStatements = per_kind(
      "SELECT rowid,id,external_key,revision,active,payload_json FROM {} WHERE project_id=?1 AND "
      "source_id=?2");
  return kStatements[static_cast<size_t>(kind)];
}

// A record declared again without a change but for its place in the source
// (its lines, say) keeps every column but its provenance, which its payload
// carries too; the other columns are what the same payload gave them when it
// was written.
const std::string& provenance_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = [] {
    std::array<std::string, 6> out = per_kind(
        "UPDATE {} SET source_ref_json=?2,source_revision=?3,payload_json=?1,updated_at=?4 WHERE rowid=?5");
    // This update sets no time for evidence, so the rowid moves from ?5 to ?4 and the caller has
    // to bind four values instead of five.
    out[static_cast<size_t>(ProjectedKind::Evidence)] =
        "UPDATE evidence SET source_ref_json=?2,source_revision=?3,payload_json=?1 WHERE rowid=?4";
    return out;
  }();
  return kStatements[static_cast<size_t>(kind)];
}

// The row is kept with its id, revision and payload; only the flag changes. That is what lets a
// later declaration of the same key resume the count.
const std::string& deactivate_sql(ProjectedKind kind) {
  static const std::array<std::string, 6> kStatements = per_kind("UPDATE {} SET active=0 WHERE rowid=?1");
  return kStatements[static_cast<size_t>(kind)];
}

// The payloads as readers give them: a row that follows its source takes its source's revision and
// fingerprint.
const std::string& payloads_sql(ProjectedKind kind) {
  // The macro is a string literal joined into the format string, so a literal brace in it would
  // have to be doubled for fmt. The inner join drops a row whose source_id names no row of
  // `sources`.
  static const std::array<std::string, 6> kStatements =
      per_kind("SELECT " KIV_COMPOSED_PAYLOAD_SQL
               " FROM {} e "
               "JOIN sources s ON s.id=e.source_id WHERE e.project_id=?1 AND e.source_id=?2 AND e.active=1 "
               "ORDER BY e.external_key");
  return kStatements[static_cast<size_t>(kind)];
}

// A new edge starts at revision 1. On conflict the CASE sees the row as it was before the update:
// an active edge at 3 with the same `required` stays at 3, while a flipped `required` or an
// inactive row gives 4. The conflict target includes source_id, so two sources may each hold the
// same edge. The id is not updated, so RETURNING gives the id the row has kept, with the revision
// after the write and the five identifying texts as a JSON array.
constexpr std::string_view kEdgeUpsert =
    "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
    "source_ref_json,source_revision,revision,active)\n"
    "  VALUES(json_extract(?1,'$.id'),?2,json_extract(?1,'$.from_kind'),json_extract(?1,'$.from_key'),"
    "json_extract(?1,'$.relation'),\n"
    "  json_extract(?1,'$.to_kind'),json_extract(?1,'$.to_key'),json_extract(?1,'$.required'),?3,"
    "json_extract(?1,'$.source_ref'),?4,1,1)\n"
    "  ON CONFLICT(project_id,source_id,from_kind,from_key,relation,to_kind,to_key) DO UPDATE SET\n"
    "  required=excluded.required,source_ref_json=excluded.source_ref_json,"
    "source_revision=excluded.source_revision,\n"
    "  revision=CASE WHEN edges.active=1 AND edges.required=excluded.required THEN edges.revision ELSE "
    "edges.revision+1 END,active=1 RETURNING "
    "id,revision,json_array(from_kind,from_key,relation,to_kind,to_key)";

// In a cross-checked build, a kept row's provenance text must be what
// json_extract(?1,'$.source_ref') gives for the record's compact text.
void cross_check_provenance(sqlite::Connection& connection, const std::string& record_text,
                            std::string_view text) {
  if constexpr (core::kCrossCheck) {
    auto twin = connection.query_value<std::string>("SELECT json_extract(?1,'$.source_ref')", record_text);
    // A query that fails counts as a mismatch as well, and its error takes the place of the
    // expected text in the message.
    if (!twin || *twin != text)
      core::cross_check_failed(
          "a kept row's provenance text",
          fmt::format("{} where SQLite gives {}", text, twin ? *twin : twin.error().display()));
  } else {
    (void)connection;
    (void)record_text;
    (void)text;
  }
}

// The stored text of a declared `source_ref`: what json_extract(?1,'$.source_ref')
// gives for the compact record, without SQLite parsing the whole record for it.
core::Result<std::string> source_ref_text(sqlite::Connection& connection, const core::Json& declared) {
  auto it = declared.find("source_ref");
  // Absent and null are refused alike: json_extract would give SQL NULL for both, and there would
  // be no text to store.
  if (it == declared.end() || it->is_null())
    return core::fail(core::Error::storage("invalid projection payload"));
  std::string text = core::json::compact(*it);
  // The whole record is encoded only for the cross-check, so an ordinary build does not pay for
  // it.
  if constexpr (core::kCrossCheck) cross_check_provenance(connection, core::json::compact(declared), text);
  return text;
}

// Takes its argument by value so that a caller done with a record can move it in, while one that
// still needs it passes a copy. The revision goes along with the provenance because it is derived
// from the comparison and so cannot be part of it: {"title":"x","revision":1} and
// {"title":"x","revision":4} count as the same content.
core::Json without_provenance(core::Json value) {
  value.erase("source_ref");
  value.erase("revision");
  return value;
}

// Lets callers test a member's type without a separate case for its absence. The reference points
// into `object` or at the static null, so `object` must outlive it and must not be a temporary.
const core::Json& member_or_null(const core::Json& object, const char* name) {
  static const core::Json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

// The checks of a record before it is written: provenance, the project of
// evidence, a text key. Returns the key.
core::Result<const std::string*> checked_record_key(ProjectedKind kind, const Source& row,
                                                    const std::string& fingerprint,
                                                    const core::Json& record) {
  // The returned pointer leads into `record`, so a caller that goes on to edit the record copies
  // the key first, as upsert_projected_objects does.
  if (!record.is_object()) return core::fail(core::Error::storage("invalid projection payload"));
  // Reads the provenance as declared, so this has to run before make_stored_provenance rewrites
  // it.
  KIV_TRY(
      check_projection_provenance(member_or_null(record, "source_ref"), row.id, row.revision, fingerprint));
  if (kind == ProjectedKind::Evidence) {
    const core::Json& project = member_or_null(record, "project_id");
    if (!project.is_string() || project.get_ref<const std::string&>() != row.project_id) {
      return core::fail(core::Error::source_conflict("evidence belongs to another project"));
    }
  }
  const core::Json& key_value = member_or_null(record, "external_key");
  if (!key_value.is_string())
    return core::fail(core::Error::invalid_input("projection requires external_key"));
  return &key_value.get_ref<const std::string&>();
}

// The text "id" of a record's JSON value; none when it has none.
const std::string* id_of(const core::Json& record) {
  const core::Json& id = member_or_null(record, "id");
  return id.is_string() ? &id.get_ref<const std::string&>() : nullptr;
}

// Passes only if the source is the same and the record declares exactly the stored id; a record
// without a text id is refused as well. Without this check the upsert would keep id "a" in its
// column while storing a payload that calls itself "b".
core::Status check_identity(std::string_view table, const std::string& key, const std::string& stored_id,
                            bool same_source, const std::string* declared_id) {
  if (!same_source || declared_id == nullptr || *declared_id != stored_id) {
    return core::fail(core::Error::source_conflict(fmt::format(
        "{} {} already has a different source or identity", table, core::json::compact(core::Json(key)))));
  }
  return {};
}

// The revision a stored record takes when `record` is projected over it: the
// same while it was active and only its provenance differs, one more otherwise.
core::Result<uint64_t> revision_over(std::string_view stored_payload, uint64_t stored_revision, bool active,
                                     const core::Json& record) {
  // Tested before the comparison, so a row at the limit is refused even when its content would
  // have left the revision alone.
  if (stored_revision >= kMaxRevision)
    return core::fail(core::Error::invalid_input("entity revision overflow"));
  KIV_TRY_ASSIGN(core::Json stored, core::json::parse(stored_payload));
  if (!stored.is_object()) return core::fail(core::Error::storage("invalid projection payload"));
  const bool unchanged =
      core::json::json_equal(without_provenance(std::move(stored)), without_provenance(record));
  // From stored revision 4, an active row with equal content stays at 4 and one with other content
  // goes to 5. An inactive row goes to 5 in either case, because its return is itself a change.
  return active && unchanged ? stored_revision : stored_revision + 1;
}

// Writes the record's compact text, with its final revision and its provenance as
// stored, through the kind's upsert: the row follows its source.
core::Status write_record(sqlite::Connection& connection, ProjectedKind kind, const Source& row,
                          const std::string& text, int64_t now) {
  // The row gets the marker kFollowsSource and not the source's present number, so it need not be
  // rewritten each time the source moves to a new revision.
  const auto source_revision = static_cast<int64_t>(records::kFollowsSource);
  if (kind == ProjectedKind::Evidence) {
    KIV_TRY(connection.execute(upsert_sql(kind), text, row.project_id, row.id, source_revision));
  } else {
    KIV_TRY(connection.execute(upsert_sql(kind), text, row.project_id, row.id, source_revision, now));
  }
  return {};
}

// A row the source projected before, as stored.
struct StoredRow {
  // `rowid` addresses the row in later updates, and `payload` is compared byte for byte with the
  // declared record, so it must stay exactly as read.
  int64_t rowid = 0;
  std::string id;
  std::string external_key;
  uint64_t revision = 0;
  bool active = false;
  std::string payload;
  bool declared = false;  // by the projection being written
};

// The source's rows of one kind, by key.
struct StoredRows {
  std::vector<StoredRow> rows;
  // The keys are views of the external_key strings inside `rows`, so `rows` must not grow or be
  // reordered once this map is filled. Moving the whole struct is fine: the vector hands over its
  // buffer and the elements stay where they are.
  std::unordered_map<std::string_view, size_t> by_key;
};

// Loads the source's rows of a kind with one query, so that a declared key the source already
// holds needs no query of its own.
core::Result<StoredRows> read_stored_rows(sqlite::Connection& connection, ProjectedKind kind,
                                          const Source& row) {
  StoredRows out;
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(source_rows_sql(kind), row.project_id, row.id));
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    StoredRow stored;
    KIV_TRY_ASSIGN(stored.rowid, rows.get_int64(0));
    KIV_TRY_ASSIGN(stored.id, rows.get<std::string>(1));
    KIV_TRY_ASSIGN(stored.external_key, rows.get<std::string>(2));
    KIV_TRY_ASSIGN(stored.revision, rows.get<uint64_t>(3));
    KIV_TRY_ASSIGN(stored.active, rows.get<bool>(4));
    KIV_TRY_ASSIGN(stored.payload, rows.get<std::string>(5));
    out.rows.push_back(std::move(stored));
  }
  // The index is built after the loop because push_back may reallocate `rows`, which would leave
  // views of short keys pointing at freed memory.
  out.by_key.reserve(out.rows.size());
  for (size_t i = 0; i < out.rows.size(); ++i) out.by_key.emplace(out.rows[i].external_key, i);
  return out;
}

using sources::ChangeAction;
using sources::ProjectionChange;

// Where a member's value stands in a record's compact text: its first byte and its length.
struct MemberSpan {
  // Offsets count bytes from the start of the text. In {"a":1,"revision":7} the revision's value
  // has at = 18 and size = 1, without the quoted name or the colon.
  size_t at = 0;
  size_t size = 0;
};

// A record of a typed catalog as its screening left it: what the writer
// checks of it, and its compact text (with the revision its reader gave) with
// the places of its revision and provenance in that text, so that no JSON
// value of it has to be kept.
struct TypedRecord {
  // The pointers lead into the catalog that was screened, which must therefore outlive the record
  // and every copy of it.
  const std::string* id = nullptr;
  const std::string* key = nullptr;
  const core::SourceRef* ref = nullptr;     // evidence may have none
  const std::string* project_id = nullptr;  // evidence only
  std::string text;
  MemberSpan revision;
  // Both spans describe `text` as it is now; whatever replaces a value in the text has to correct
  // the spans too.
  std::optional<MemberSpan> provenance;
};

// `edge` points into the screened catalog. There is no span for a revision because kEdgeUpsert
// counts an edge's revision in SQL and takes none from the text.
struct TypedEdge {
  const core::Edge* edge = nullptr;
  std::string text;
  MemberSpan provenance;
};

// The catalog a projection writes: its JSON form, as a caller gave it (or as
// it was encoded whole for a review's checks), or a typed catalog's records
// and the texts their screening wrote. Only one of the two is set.
struct DeclaredCatalog {
  // When set, this selects the JSON path in apply_declared. It is not const because the record
  // writer puts the final revision and the stored provenance into the records in place.
  core::Json* summary = nullptr;
  // Indexed by the number of ProjectedKind, like the statement arrays.
  std::array<std::vector<TypedRecord>, 6> records;
  std::vector<TypedEdge> edges;
};

// `text` with the value of the span `at` replaced by `revision`, as the
// compact writer spells an integer.
std::string with_revision(const std::string& text, MemberSpan at, uint64_t revision) {
  // Splices the number in without parsing. For {"a":1,"revision":7} with at = 18, size = 1 and
  // revision 12, it copies the first 18 bytes, writes 12 and copies from byte 19 on, giving
  // {"a":1,"revision":12}.
  std::string out;
  // Twenty is the most decimal digits a uint64_t can have, so the text is built with one
  // allocation.
  out.reserve(text.size() + 20);
  out.append(text, 0, at.at);
  out += std::to_string(revision);
  out.append(text, at.at + at.size);
  if constexpr (core::kCrossCheck) {
    // Takes the long way to the same text, parse, set and encode, so a span that is off by a byte
    // shows up here.
    auto value = core::json::parse(text);
    if (!value) core::cross_check_failed("a record's text at its revision", value.error().display());
    (*value)["revision"] = revision;
    if (core::json::compact(*value) != out) core::cross_check_failed("a record's text at its revision", out);
  }
  return out;
}

// `text` with the value of the span `at` replaced by `value`.
std::string spliced(const std::string& text, MemberSpan at, std::string_view value) {
  // The span must lie inside `text`, or the size sum would wrap around. What stands behind the
  // span moves by value.size() - at.size, and the caller has to correct any span it keeps there.
  std::string out;
  out.reserve(text.size() - at.size + value.size());
  out.append(text, 0, at.at);
  out += value;
  out.append(text, at.at + at.size);
  return out;
}

// The compact text of a declared provenance as a row stores it.
std::string stored_provenance_text(const core::SourceRef& ref) {
  // Records and edges share this path. Its bytes matter: EdgeWriter decides by comparing this text
  // with the stored one whether an edge's provenance has to be written at all.
  return core::json::compact(core::codec::to_json(records::stored_provenance(ref)));
}

// In a cross-checked build, a typed record's text in its stored form must be
// what its value gives with its provenance made the stored one.
void cross_check_stored_form(const std::string& declared, const std::string& stored) {
  if constexpr (core::kCrossCheck) {
    auto value = core::json::parse(declared);
    if (!value) core::cross_check_failed("a record's stored form", value.error().display());
    records::make_stored_provenance((*value)["source_ref"]);
    if (core::json::compact(*value) != stored) core::cross_check_failed("a record's stored form", stored);
  } else {
    (void)declared;
    (void)stored;
  }
}

// A typed record with its provenance as its row stores it (records/row_provenance.hpp).
TypedRecord stored_form(const TypedRecord& record) {
  // Only the text and spans of the copy change. Its `ref` still points at the declared provenance,
  // which is what KindWriter::check needs to read.
  TypedRecord out = record;
  if (!record.ref || !record.provenance) return out;
  const std::string ref = stored_provenance_text(*record.ref);
  out.text = spliced(record.text, *record.provenance, ref);
  out.provenance->size = ref.size();
  // A revision standing behind the provenance shifts with it. With the provenance at 40 and its
  // size going from 100 to 60, a revision at 150 moves to 110; the unsigned difference wraps and
  // the addition wraps back, so shrinking works too. A revision standing before it keeps its
  // place.
  if (out.revision.at > record.provenance->at) out.revision.at += ref.size() - record.provenance->size;
  cross_check_stored_form(record.text, out.text);
  return out;
}

// As for records, but with no revision span there is nothing to shift after the splice.
TypedEdge stored_form(const TypedEdge& edge) {
  TypedEdge out = edge;
  const std::string ref = stored_provenance_text(edge.edge->source_ref);
  out.text = spliced(edge.text, edge.provenance, ref);
  out.provenance.size = ref.size();
  cross_check_stored_form(edge.text, out.text);
  return out;
}

// One declared record as the writer takes it: the JSON form's value, or a
// typed catalog's record; either with its provenance as its row stores it.
struct Taken {
  // Exactly one of `value` and `typed` is set, and the methods below choose by `typed`. `key` is
  // set in both cases. All three are borrowed for the length of one write_taken call.
  core::Json* value = nullptr;
  const TypedRecord* typed = nullptr;
  const std::string* key = nullptr;

  // May be null for a JSON record without a text id; check_identity refuses that when a row
  // already holds the key.
  const std::string* id() const { return typed ? typed->id : id_of(*value); }

  // Its compact text with `revision`.
  std::string text_at(uint64_t revision) const {
    // The typed path leaves its text alone, while the JSON path writes the revision into the value
    // itself. write_taken may ask twice, first at the stored revision and then at the final one,
    // and each call replaces the number of the one before.
    if (typed) return with_revision(typed->text, typed->revision, revision);
    (*value)["revision"] = revision;
    return core::json::compact(*value);
  }

  // Its provenance's stored text (checked before it is asked for).
  core::Result<std::string> provenance_text(sqlite::Connection& connection) const {
    if (!typed) return source_ref_text(connection, *value);
    if (!typed->provenance) return core::fail(core::Error::storage("invalid projection payload"));
    // The span was corrected by stored_form, so this cuts out the provenance as the row keeps it,
    // not as it was declared.
    std::string text = typed->text.substr(typed->provenance->at, typed->provenance->size);
    cross_check_provenance(connection, typed->text, text);
    return text;
  }

  // The revision a stored record takes when this one is projected over it.
  core::Result<uint64_t> revision_over_stored(std::string_view payload, uint64_t stored_revision,
                                              bool active) const {
    if (!typed) return revision_over(payload, stored_revision, active, *value);
    // A typed record has no JSON value at hand, so its text is parsed for the comparison. The cost
    // falls only on rows that are inactive or whose content was found to differ, because
    // write_taken has returned for the others.
    KIV_TRY_ASSIGN(core::Json record, core::json::parse(typed->text));
    return revision_over(payload, stored_revision, active, record);
  }
};

// One kind's batch: each record compared with the row the source projected
// before, so only a record whose content changed is written whole; the
// others move only their provenance.
class KindWriter {
 public:
  // The row, the fingerprint and the change list are held by reference and must outlive the
  // writer. `row` must still be the source as it was before this projection, since provenance is
  // checked and removed rows are pinned against it. Changes are appended, so writers for several
  // kinds can share one list.
  KindWriter(sqlite::Connection& connection, ProjectedKind kind, const Source& row,
             const std::string& fingerprint, int64_t now, std::vector<ProjectionChange>& changes)
      : connection_(connection),
        kind_(kind),
        row_(row),
        fingerprint_(fingerprint),
        now_(now),
        changes_(changes) {}

  // The batch of the catalog's JSON form.
  core::Status write(core::Json& batch) {
    // A value that is no array is refused, but an empty array is a valid batch: no row gets marked
    // as declared, and finish then deactivates all the active rows of this kind.
    if (!batch.is_array()) return core::fail(core::Error::invalid_input("missing projection batch"));
    KIV_TRY(begin(batch.size()));
    for (core::Json& record : batch) {
      if (!record.is_object())
        return core::fail(core::Error::invalid_input("projection requires external_key"));
      const core::Json& key = member_or_null(record, "external_key");
      if (!key.is_string() || core::text::is_blank(key.get_ref<const std::string&>())) {
        return core::fail(core::Error::invalid_input("projection requires external_key"));
      }
      // The key is handed over as a pointer into the record, and keys_ keeps a view of it until
      // the batch ends, so the batch must stay in place meanwhile.
      KIV_TRY(write_taken({.value = &record, .key = &key.get_ref<const std::string&>()}));
    }
    return finish();
  }

  // The records of a typed catalog, screened already.
  core::Status write(const std::vector<TypedRecord>& records) {
    KIV_TRY(begin(records.size()));
    for (const TypedRecord& record : records) {
      if (core::text::is_blank(*record.key))
        return core::fail(core::Error::invalid_input("projection requires external_key"));
      // This local lives for one turn of the loop, which is enough because write_taken keeps
      // nothing of it. The key does have to last, as keys_ holds views, and it does because it
      // points into the catalog.
      const TypedRecord stored = stored_form(record);
      KIV_TRY(write_taken({.typed = &stored, .key = record.key}));
    }
    return finish();
  }

 private:
  core::Status begin(size_t count) {
    // Reads the rows before anything is written, so each `active` and `revision` compared later is
    // the state from before the projection.
    KIV_TRY_ASSIGN(stored_, read_stored_rows(connection_, kind_, row_));
    keys_.clear();
    keys_.reserve(count);
    return {};
  }

  // What the source no longer declares stays, inactive, naming the source as it was.
  core::Status finish() {
    // Must come after the last record, because write_taken sets the `declared` marks read here.
    // Inactive rows are passed over, so a removal is reported once and not again at each later
    // projection.
    for (const StoredRow& stored : stored_.rows) {
      if (!stored.active || stored.declared) continue;
      // row_ still holds the source's old revision and fingerprint at this point, since
      // apply_declared advances them after the writers are done. Pinned any later, the row would
      // name a revision that did not declare it.
      KIV_TRY(sources::pin_row(connection_, sources::kind_table(kind_), stored.rowid, row_));
      KIV_TRY(connection_.execute(deactivate_sql(kind_), stored.rowid));
      // Removal leaves the revision where it was. A row removed at 4 is listed with 4 before and
      // nothing after, and takes 5 if it comes back.
      add_change(stored.id, stored.external_key, ChangeAction::Removed, stored.revision, std::nullopt);
    }
    return {};
  }

  // The checks of a record before it is written: provenance, the project of evidence.
  core::Status check(const Taken& taken) const {
    if (!taken.typed) {
      // The returned key is dropped because write has already read and tested it.
      KIV_TRY(checked_record_key(kind_, row_, fingerprint_, *taken.value));
      return {};
    }
    const TypedRecord& record = *taken.typed;
    // The typed provenance is checked field by field without going through JSON. With none
    // declared, a null is put through the JSON check instead, so that both forms are judged by the
    // same rule.
    if (record.ref) {
      KIV_TRY(check_provenance_fields(*record.ref, row_.id, row_.revision, fingerprint_));
    } else {
      KIV_TRY(check_projection_provenance(core::Json(), row_.id, row_.revision, fingerprint_));
    }
    // The kind has to be tested first: project_id is set for evidence only and is a null pointer
    // for the other kinds.
    if (kind_ == ProjectedKind::Evidence && *record.project_id != row_.project_id)
      return core::fail(core::Error::source_conflict("evidence belongs to another project"));
    return {};
  }

  // Sorts a record into one of its cases. A repeated key is refused and an unknown one goes to
  // write_new. An active row with the same bytes is left alone, and one that differs only in
  // provenance gets the small update. Anything else is written whole through the upsert, with a
  // revision counted from the stored one.
  core::Status write_taken(const Taken& taken) {
    const std::string_view table = sources::kind_table(kind_);
    const std::string& key = *taken.key;
    if (!keys_.insert(key).second) {
      return core::fail(core::Error::source_conflict(fmt::format("duplicate {} key {}", table, key)));
    }
    // The check reads the declared provenance, so it must precede the rewriting on the next line.
    // Typed records come with their text already in stored form, but their `ref` still leads to
    // the declared values.
    KIV_TRY(check(taken));
    if (!taken.typed) records::make_stored_provenance((*taken.value)["source_ref"]);
    auto held = stored_.by_key.find(key);
    if (held == stored_.by_key.end()) return write_new(taken, key);
    StoredRow& stored = stored_.rows[held->second];
    // Keeps finish from deactivating the row. It is set ahead of the remaining checks, which does
    // no harm because a failure there ends the whole batch before finish runs.
    stored.declared = true;
    // The stored rows were selected by this source's id, so the source is known to match and only
    // the ids are left to compare.
    KIV_TRY(check_identity(table, key, stored.id, true, taken.id()));
    if (stored.revision >= kMaxRevision)
      return core::fail(core::Error::invalid_input("entity revision overflow"));
    if (stored.active) {
      // The revision the reader put into the record is replaced by the row's own first; otherwise
      // a record read with revision 1 would not match its row at revision 4, even with equal
      // content.
      const std::string text = taken.text_at(stored.revision);
      // Declared again as its row holds it: nothing of it changes.
      if (text == stored.payload) return {};
      // The payload is updated along with the provenance columns because it contains source_ref as
      // well. The revision stays and no change is listed: a record that only moved within its
      // source has not changed for its readers.
      if (same_apart_from_provenance(stored.payload, text)) {
        const auto source_revision = static_cast<int64_t>(records::kFollowsSource);
        KIV_TRY_ASSIGN(std::string ref, taken.provenance_text(connection_));
        if (kind_ == ProjectedKind::Evidence) {
          KIV_TRY(connection_.execute(provenance_sql(kind_), text, ref, source_revision, stored.rowid));
        } else {
          KIV_TRY(connection_.execute(provenance_sql(kind_), text, ref, source_revision, now_, stored.rowid));
        }
        return {};
      }
    }
    // Reached when the row is inactive or its text differs by more than provenance.
    KIV_TRY_ASSIGN(uint64_t revision,
                   taken.revision_over_stored(stored.payload, stored.revision, stored.active));
    KIV_TRY(write_record(connection_, kind_, row_, taken.text_at(revision), now_));
    // A returning row is listed as Added with no earlier revision, although its number goes on
    // from the stored one: removed at 4, it is added at 5. For an active row the revision decides;
    // if revision_over finds the two values equal after all, the row is rewritten at the same
    // revision and nothing is listed.
    if (!stored.active)
      add_change(stored.id, stored.external_key, ChangeAction::Added, std::nullopt, revision);
    else if (revision != stored.revision)
      add_change(stored.id, stored.external_key, ChangeAction::Updated, stored.revision, revision);
    return {};
  }

  // A key the source did not hold: new, unless another source holds it.
  core::Status write_new(const Taken& taken, const std::string& key) {
    {
      // The inner block ends the read statement before the upsert writes to the same table.
      KIV_TRY_ASSIGN(sqlite::Statement existing,
                     connection_.query(existing_sql(kind_), row_.project_id, key));
      KIV_TRY_ASSIGN(bool found, existing.step());
      if (found) {
        KIV_TRY_ASSIGN(std::string id, existing.get<std::string>(0));
        KIV_TRY_ASSIGN(std::optional<std::string> source_id, existing.get<std::optional<std::string>>(1));
        // The key was not among this source's rows, so a row found here belongs to another source
        // or to none, and the identity check turns the record away.
        KIV_TRY(check_identity(sources::kind_table(kind_), key, id, source_id == row_.id, taken.id()));
      }
    }
    // A new row starts at 1, whatever revision the reader gave the record.
    KIV_TRY(write_record(connection_, kind_, row_, taken.text_at(1), now_));
    const std::string* id = taken.id();
    add_change(id ? *id : std::string(), key, ChangeAction::Added, std::nullopt, 1);
    return {};
  }

  // The `kind` of a change is the table's name. An absent `before` marks an addition and an absent
  // `after` a removal.
  void add_change(std::string id, std::string external_key, ChangeAction action,
                  std::optional<uint64_t> before, std::optional<uint64_t> after) {
    changes_.push_back({std::string(sources::kind_table(kind_)), std::move(id), std::move(external_key),
                        action, before, after});
  }

  sqlite::Connection& connection_;
  ProjectedKind kind_;
  const Source& row_;
  const std::string& fingerprint_;
  int64_t now_;
  std::vector<ProjectionChange>& changes_;
  // Replaced as a whole by begin, so its rows and the views of them in its index come from the
  // same read.
  StoredRows stored_;
  // Views, not copies: they lead to the keys of the caller's batch and are only used while that
  // batch is being written.
  std::unordered_set<std::string_view> keys_;
};

// An edge the source projected before, as stored.
struct StoredEdge {
  // Edges are compared without a payload text: beyond its five identifying texts, `required` is
  // the content that counts for the revision, and `source_ref` tells whether the provenance has
  // moved.
  int64_t rowid = 0;
  std::string id;
  std::string source_ref;  // its source_ref_json
  bool required = false;
  uint64_t revision = 0;
  bool active = false;
  bool kept = false;  // by the projection being written
};

// The length in front keeps joined parts apart: "ab","c" becomes 2:ab1:c and "a","bc" becomes
// 1:a2:bc, where plain joining would give abc for both.
void append_key_part(std::string& key, std::string_view text) {
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// The edge's identity as a lookup key: its five texts, each after its length.
std::optional<std::string> edge_lookup_key(const core::Json& edge) {
  std::string key;
  for (const char* name : {"from_kind", "from_key", "relation", "to_kind", "to_key"}) {
    const core::Json& part = member_or_null(edge, name);
    // A part that is no text gives no key at all, so the edge is not matched with a stored one by
    // lookup.
    if (!part.is_string()) return std::nullopt;
    append_key_part(key, part.get_ref<const std::string&>());
  }
  return key;
}

// Must give the same bytes as the JSON overload and as the key EdgeWriter::begin builds from
// columns: the same five parts in the same order, with the kinds spelled as they are stored.
// Otherwise a known edge would be taken for a new one.
std::string edge_lookup_key(const core::Edge& edge) {
  std::string key;
  append_key_part(key, core::codec::enum_name(edge.from_kind));
  append_key_part(key, edge.from_key);
  append_key_part(key, edge.relation);
  append_key_part(key, core::codec::enum_name(edge.to_kind));
  append_key_part(key, edge.to_key);
  return key;
}

}  // namespace

// The declared revision must be one above the source's present one, because it names the revision
// this projection is about to create: for a source at 7 the records have to say 8. An empty
// locator is refused too, as provenance has to point somewhere in the source.
core::Status check_provenance_fields(const core::SourceRef& ref, const std::string& source_id,
                                     uint64_t source_revision, const std::string& fingerprint) {
  if (ref.source_id != source_id || ref.source_revision != source_revision + 1 ||
      ref.source_fingerprint != fingerprint || ref.locator.empty()) {
    return core::fail(
        core::Error::source_conflict("projection provenance does not match the indexed snapshot"));
  }
  return {};
}

core::Status check_projection_provenance(const core::Json& source_ref, const std::string& source_id,
                                         uint64_t source_revision, const std::string& fingerprint) {
  auto ref = core::codec::read<core::SourceRef>(source_ref);
  // Provenance that cannot be read is reported as a JSON error; provenance that reads well but
  // names another snapshot is a source conflict.
  if (!ref) return core::fail(core::Error::json(ref.error().display()));
  return check_provenance_fields(*ref, source_id, source_revision, fingerprint);
}

// Writes a single record with a lookup of its own, outside any batch. It lists no change and
// deactivates nothing. The record is taken by value because its provenance and revision are
// rewritten before it is stored.
core::Status upsert_projected_objects(sqlite::Connection& connection, ProjectedKind kind, const Source& row,
                                      const std::string& fingerprint, core::Json record) {
  KIV_TRY_ASSIGN(const std::string* key_ref, checked_record_key(kind, row, fingerprint, record));
  // Copied because `record` is edited from here on, and the pointer leads into it.
  const std::string key = *key_ref;
  records::make_stored_provenance(record["source_ref"]);
  // Stands when no row holds the key; otherwise revision_over replaces it.
  uint64_t revision = 1;
  {
    KIV_TRY_ASSIGN(sqlite::Statement existing, connection.query(existing_sql(kind), row.project_id, key));
    KIV_TRY_ASSIGN(bool found, existing.step());
    if (found) {
      KIV_TRY_ASSIGN(std::string id, existing.get<std::string>(0));
      KIV_TRY_ASSIGN(std::optional<std::string> source_id, existing.get<std::optional<std::string>>(1));
      KIV_TRY_ASSIGN(uint64_t stored_revision, existing.get<uint64_t>(2));
      KIV_TRY_ASSIGN(std::string payload_text, existing.get<std::string>(3));
      KIV_TRY_ASSIGN(bool active, existing.get<bool>(4));
      KIV_TRY(check_identity(sources::kind_table(kind), key, id, source_id == row.id, id_of(record)));
      KIV_TRY_ASSIGN(revision, revision_over(payload_text, stored_revision, active, record));
    }
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // Set before the text is made, since the upsert takes both the revision column and the payload
  // from that text.
  record["revision"] = revision;
  return write_record(connection, kind, row, core::json::compact(record), now);
}

namespace {

// One declared edge as the writer takes it: the JSON form's value, or a typed catalog's edge.
struct TakenEdge {
  // One of the two is set, and in either case the provenance is already in its stored form.
  const core::Json* value = nullptr;
  const TypedEdge* typed = nullptr;
};

// Like KindWriter, compares declared edges with the source's stored ones, with `required` as the
// content. begin does not empty the members it fills, so an object serves for one write only.
class EdgeWriter {
 public:
  // `changes` may be null for a caller that wants no list; note then does nothing, and finish
  // saves itself a query for each removed edge.
  EdgeWriter(sqlite::Connection& connection, const Source& row, const std::string& fingerprint,
             std::vector<ProjectionChange>* changes)
      : connection_(connection), row_(row), fingerprint_(fingerprint), changes_(changes) {}

  // The edges of the catalog's JSON form.
  core::Status write(const core::Json& edges) {
    // A missing member arrives here as null and is refused, whereas an empty array is valid and
    // removes all the source's active edges.
    if (!edges.is_array()) return core::fail(core::Error::invalid_input("missing edges"));
    KIV_TRY(begin(edges.size()));
    for (const core::Json& edge : edges) {
      if (!edge.is_object()) return core::fail(core::Error::invalid_input("missing edges"));
      KIV_TRY(check_projection_provenance(member_or_null(edge, "source_ref"), row_.id, row_.revision,
                                          fingerprint_));
      const core::Json& project = member_or_null(edge, "project_id");
      if (!project.is_string() || project.get_ref<const std::string&>() != row_.project_id) {
        return core::fail(core::Error::source_conflict("edge belongs to another project"));
      }
      // Five texts name an edge as their lookup key does; anything else by its members' JSON array.
      std::optional<std::string> key = edge_lookup_key(edge);
      std::string identity;
      if (key) {
        identity = *key;
      } else {
        core::Json members = core::Json::array();
        for (const char* name : {"from_kind", "from_key", "relation", "to_kind", "to_key"})
          members.push_back(member_or_null(edge, name));
        // A lookup key begins with the digits of a length and this text with a bracket, so the two
        // sorts of identity cannot collide in one set.
        identity = "[" + core::json::compact(members);
      }
      const core::Json& required = member_or_null(edge, "required");
      // Stays empty if `required` is no boolean. write_taken then cannot compare it and sends the
      // edge through the upsert.
      std::optional<bool> declared_required;
      if (required.is_boolean()) declared_required = required.get<bool>();
      // `edges` is const, so the provenance is rewritten in a copy that lives until write_taken
      // returns.
      core::Json stored = edge;
      records::make_stored_provenance(stored["source_ref"]);
      KIV_TRY(write_taken({.value = &stored}, key, std::move(identity), declared_required));
    }
    return finish();
  }

  // The edges of a typed catalog, screened already.
  core::Status write(const std::vector<TypedEdge>& edges) {
    KIV_TRY(begin(edges.size()));
    for (const TypedEdge& typed : edges) {
      const core::Edge& edge = *typed.edge;
      KIV_TRY(check_provenance_fields(edge.source_ref, row_.id, row_.revision, fingerprint_));
      if (edge.project_id != row_.project_id)
        return core::fail(core::Error::source_conflict("edge belongs to another project"));
      std::string key = edge_lookup_key(edge);
      // For a typed edge the identity and the key are the same text; write_taken moves the
      // identity into its set and still needs the key for the lookup.
      std::string identity = key;
      const TypedEdge stored = stored_form(typed);
      KIV_TRY(write_taken({.typed = &stored}, std::move(key), std::move(identity), edge.required));
    }
    return finish();
  }

 private:
  core::Status begin(size_t count) {
    // Inactive edges are read as well, so that one declared again is recognised as a return.
    KIV_TRY_ASSIGN(
        sqlite::Statement rows,
        connection_.query("SELECT rowid,id,from_kind,from_key,relation,to_kind,to_key,required,revision,"
                          "active,source_ref_json FROM edges WHERE project_id=?1 AND source_id=?2",
                          row_.project_id, row_.id));
    while (true) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      StoredEdge edge;
      KIV_TRY_ASSIGN(edge.rowid, rows.get_int64(0));
      KIV_TRY_ASSIGN(edge.id, rows.get<std::string>(1));
      std::string key;
      // Columns 2 to 6 are the five identifying texts, selected in the order edge_lookup_key uses.
      for (int column = 2; column <= 6; ++column) {
        KIV_TRY_ASSIGN(std::string part, rows.get<std::string>(column));
        append_key_part(key, part);
      }
      KIV_TRY_ASSIGN(edge.required, rows.get<bool>(7));
      KIV_TRY_ASSIGN(edge.revision, rows.get<uint64_t>(8));
      KIV_TRY_ASSIGN(edge.active, rows.get<bool>(9));
      KIV_TRY_ASSIGN(edge.source_ref, rows.get<std::string>(10));
      // Stores the index the edge is about to take, not a pointer, because stored_ is still
      // growing. It has to come before the push_back, while size() is still that index.
      by_key_.emplace(std::move(key), stored_.size());
      stored_.push_back(std::move(edge));
    }
    identities_.reserve(count);
    return {};
  }

  // Refuses a repeated edge, then takes the short way for one that is active with the same
  // `required`, and the upsert for the rest. SQL decides the new revision there, so the change to
  // list is read off the returned row.
  core::Status write_taken(const TakenEdge& taken, const std::optional<std::string>& key,
                           std::string identity, std::optional<bool> required) {
    if (!identities_.insert(std::move(identity)).second) {
      return core::fail(core::Error::source_conflict("duplicate source edge"));
    }
    // A pointer into stored_ is sound from here on, because the vector no longer grows once begin
    // has returned.
    StoredEdge* held = nullptr;
    if (key) {
      auto found = by_key_.find(*key);
      if (found != by_key_.end()) held = &stored_[found->second];
    }
    const auto source_revision = static_cast<int64_t>(records::kFollowsSource);
    // With equal `required` the content is unchanged, so the revision stays and nothing is listed.
    // Skipping the upsert spares a write when even the provenance text is the same.
    if (held && held->active && required && *required == held->required) {
      // Declared again as it was: at most its provenance moves.
      std::string ref;
      if (taken.typed) {
        ref = taken.typed->text.substr(taken.typed->provenance.at, taken.typed->provenance.size);
        cross_check_provenance(connection_, taken.typed->text, ref);
      } else {
        KIV_TRY_ASSIGN(ref, source_ref_text(connection_, *taken.value));
      }
      held->kept = true;
      if (ref == held->source_ref) return {};
      KIV_TRY(connection_.execute("UPDATE edges SET source_ref_json=?1,source_revision=?2 WHERE rowid=?3",
                                  ref, source_revision, held->rowid));
      return {};
    }
    // Already holds the stored provenance, which the upsert copies into source_ref_json.
    const std::string text = taken.typed ? taken.typed->text : core::json::compact(*taken.value);
    KIV_TRY_ASSIGN(sqlite::Statement upsert,
                   connection_.query(kEdgeUpsert, text, row_.project_id, row_.id, source_revision));
    KIV_TRY_ASSIGN(bool returned, upsert.step());
    if (!returned) return core::fail(core::Error::storage("edge upsert returned no id"));
    // Column values are available only while the statement stands on the returned row, so they are
    // read before it is run on.
    KIV_TRY_ASSIGN(std::string id, upsert.get<std::string>(0));
    KIV_TRY_ASSIGN(uint64_t revision, upsert.get<uint64_t>(1));
    KIV_TRY_ASSIGN(std::string identity_text, upsert.get<std::string>(2));
    KIV_TRY(upsert.run());
    // The ids agree when the upsert ran into the row found by key. Held inactive at 3, the edge is
    // listed as Added at 4; held active at 3 with `required` flipped, as Updated from 3 to 4.
    if (held && held->id == id) {
      held->kept = true;
      if (!held->active)
        note(std::move(id), std::move(identity_text), ChangeAction::Added, std::nullopt, revision);
      else if (revision != held->revision)
        note(std::move(id), std::move(identity_text), ChangeAction::Updated, held->revision, revision);
      return {};
    }
    // An edge this source did not hold before.
    note(std::move(id), std::move(identity_text), ChangeAction::Added, std::nullopt, revision);
    return {};
  }

  // Runs after the last edge, when the `kept` marks are complete. As with records, an edge is
  // pinned with row_ while that still describes the source before this projection.
  core::Status finish() {
    for (const StoredEdge& edge : stored_) {
      if (!edge.active || edge.kept) continue;
      KIV_TRY(sources::pin_edge(connection_, edge.rowid, row_));
      KIV_TRY(connection_.execute("UPDATE edges SET active=0 WHERE rowid=?1", edge.rowid));
      if (changes_) {
        // SQLite builds the identity with the same json_array as the upsert's RETURNING, so a
        // removed edge is spelled in the list just as an added one.
        KIV_TRY_ASSIGN(
            std::string identity,
            connection_.query_value<std::string>(
                "SELECT json_array(from_kind,from_key,relation,to_kind,to_key) FROM edges WHERE rowid=?1",
                edge.rowid));
        note(edge.id, std::move(identity), ChangeAction::Removed, edge.revision, std::nullopt);
      }
    }
    return {};
  }

  void note(std::string id, std::string identity, ChangeAction action, std::optional<uint64_t> before,
            std::optional<uint64_t> after) {
    if (changes_) changes_->push_back({"edges", std::move(id), std::move(identity), action, before, after});
  }

  sqlite::Connection& connection_;
  const Source& row_;
  const std::string& fingerprint_;
  // Null when the caller wants no change list.
  std::vector<ProjectionChange>* changes_;
  std::vector<StoredEdge> stored_;
  // Maps a lookup key to an index in stored_.
  std::unordered_map<std::string, size_t> by_key_;
  // Owns its strings, unlike the key set of KindWriter, because the identities are built on the
  // way and belong to no batch.
  std::unordered_set<std::string> identities_;
};

// The change list written beside the projection must be the one its rows
// before and after give.
void cross_check_changes(const sources::ProjectionCollection& before,
                         const sources::ProjectionCollection& after,
                         const std::vector<ProjectionChange>& changes) {
  // Compared place by place, so `changes` must already be sorted in the order
  // diff_projection_changes gives.
  const std::vector<ProjectionChange> twin = sources::diff_projection_changes(before, after);
  constexpr std::string_view kPath = "the projection's change list";
  if (twin.size() != changes.size())
    core::cross_check_failed(kPath, fmt::format("{} changes, the rows give {}", changes.size(), twin.size()));
  for (size_t i = 0; i < twin.size(); ++i) {
    const ProjectionChange& a = changes[i];
    const ProjectionChange& b = twin[i];
    if (a.kind != b.kind || a.id != b.id || a.external_key != b.external_key || a.action != b.action ||
        a.before_revision != b.before_revision || a.after_revision != b.after_revision)
      core::cross_check_failed(kPath,
                               fmt::format("change {} ({} {}) differs from the rows'", i, b.kind, b.id));
  }
}

// The statements inside the projection's write transaction (see apply_projection_inner).
core::Result<Source> apply_declared(sqlite::Connection& connection, const Source& source,
                                    const std::string& fingerprint, DeclaredCatalog& declared,
                                    const std::optional<SourceContentReview>& review,
                                    const std::optional<core::Json>& workstream_projection,
                                    core::event_payload::SourceChanged& payload) {
  // Stands in for the catalog's JSON value when the catalog is typed.
  static const core::Json kNoSummary;
  // Read again on this connection, so the writers work from the row as the transaction sees it and
  // not from the caller's copy.
  KIV_TRY_ASSIGN(Source row, sources::load_active_source_row(connection, source));
  KIV_TRY(content_review::replace_source_review(connection, row, fingerprint,
                                                declared.summary ? *declared.summary : kNoSummary, review));
  // Has to be taken before `row` is advanced below, as the event describes the source both before
  // and after.
  const sources::SourceState before = records::source_state(row, true);
  std::optional<sources::ProjectionCollection> before_rows;
  if constexpr (core::kCrossCheck) {
    KIV_TRY_ASSIGN(before_rows, sources::collect_projection_changes(connection, row));
  }

  // One time for the whole projection, so its rows carry the same updated_at.
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  std::vector<ProjectionChange> changes;
  for (ProjectedKind kind : sources::kProjectedKinds) {
    // A fresh writer for each kind; the change list is shared between them.
    KindWriter writer(connection, kind, row, fingerprint, now, changes);
    if (declared.summary) {
      auto batch = declared.summary->find(sources::kind_table(kind));
      // A kind without records must still be present as an empty array. Reading a missing member
      // as empty would deactivate all the source's rows of that kind.
      if (batch == declared.summary->end())
        return core::fail(core::Error::invalid_input("missing projection batch"));
      KIV_TRY(writer.write(*batch));
    } else {
      KIV_TRY(writer.write(declared.records[static_cast<size_t>(kind)]));
    }
  }
  EdgeWriter edges(connection, row, fingerprint, &changes);
  if (declared.summary) {
    KIV_TRY(edges.write(member_or_null(*declared.summary, "edges")));
  } else {
    KIV_TRY(edges.write(declared.edges));
  }
  KIV_TRY(workstream::replace_workstream_catalog(connection, row, fingerprint, workstream_projection));

  // Comes after the writers, which check provenance against the old revision plus one. From here
  // the rows marked as following their source take the new revision and fingerprint through it.
  KIV_TRY(connection.execute(
      "UPDATE sources SET revision=revision+1,fingerprint=?1,freshness='fresh' WHERE id=?2", fingerprint,
      row.id));
  // The same bytes projected again: what was proposed on them still applies to them.
  if (row.fingerprint == fingerprint)
    KIV_TRY(sources::carry_open_proposals(connection, row.project_id, row.id, row.revision, row.revision + 1,
                                          fingerprint));
  // Repeats in memory what the UPDATE did: a source at 7 is returned at 8. It must come after the
  // fingerprint comparison above, which needs the old value.
  row.revision += 1;
  row.fingerprint = fingerprint;
  row.freshness = core::SourceFreshness::Fresh;

  // Removed and updated rows, then added ones, in the order of kind, key and id.
  std::stable_sort(changes.begin(), changes.end(), [](const ProjectionChange& a, const ProjectionChange& b) {
    // Changes were gathered kind by kind with a kind's removals last, so the list needs this sort.
    // Being stable, it leaves equal entries in the order they were appended.
    return std::tie(a.kind, a.external_key, a.id) < std::tie(b.kind, b.external_key, b.id);
  });
  if constexpr (core::kCrossCheck) {
    auto after_rows = sources::collect_projection_changes(connection, row);
    if (!after_rows) core::cross_check_failed("the projection's change list", after_rows.error().display());
    cross_check_changes(*before_rows, *after_rows, changes);
  }
  // The revision passed to the writers was the old one, but the state given here is taken from the
  // advanced row.
  sources::fill_source_change(payload, before, records::source_state(row, true), changes);
  return row;
}

// The write of a screened catalog: everything after the checks that need no store.
core::Result<Source> project_declared(opening::StoreHandle& store, const Source& source,
                                      const std::string& fingerprint, DeclaredCatalog& declared,
                                      const core::Json& warnings_value,
                                      const std::optional<core::Json>& workstream_projection,
                                      const std::optional<SourceContentReview>& review,
                                      const SnapshotCheck& still_current) {
  // Tested with >= because the projection adds one to the revision.
  if (source.revision >= kMaxRevision || fingerprint.empty()) {
    return core::fail(core::Error::invalid_input("invalid source fingerprint or revision overflow"));
  }

  // Comes before the row is read, so that the decision below rests on what was read under the
  // lock.
  KIV_TRY(sqlite::lock_write_batch(store.connection));
  KIV_TRY_ASSIGN(Source row, sources::load_active_source_row(store.connection, source));
  // An unchanged source returns here without a write or an event. The fingerprint alone is not
  // enough: a source marked stale, or one whose review differs, goes through the whole projection
  // even with the same bytes.
  if (row.freshness == core::SourceFreshness::Fresh && row.fingerprint == fingerprint) {
    KIV_TRY_ASSIGN(bool same_review, content_review::check_source_review(store, row, review));
    if (same_review) return row;
  }
  // Committed on its own: a projection that fails later leaves the source stale.
  KIV_TRY_ASSIGN(row, sources::set_source_freshness(store, row, core::SourceFreshness::Stale));
  KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store, row.project_id));

  events::NewEvent event = events::new_event("source.projected", "Source projection committed");
  // The catalog's warnings, null when it has none; anything else is refused as the payload schema refuses it.
  auto warnings = core::codec::read<std::optional<core::event_payload::Texts>>(warnings_value);
  if (!warnings)
    return core::fail(core::Error::invalid_input(std::string(core::event_payload::kSchemaMessage)));
  // The number announced is the one the source row will hold once apply_declared has advanced it,
  // and the one the records' provenance has to name.
  core::event_payload::SourceChanged projected{
      .fingerprint = fingerprint, .source_revision = row.revision + 1, .warnings = std::move(*warnings)};
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) -> core::Result<Source> {
    // The check is optional. It runs inside the transaction and before the first write of the
    // projection, so a snapshot that is out of date by then stops the projection with nothing of
    // it applied.
    if (still_current) {
      KIV_TRY(still_current());
    }
    KIV_TRY_ASSIGN(Source projected_row,
                   apply_declared(c, row, fingerprint, declared, review, workstream_projection, projected));
    // apply_declared fills `projected` with the changes, so the payload can be encoded only after
    // it.
    KIV_TRY_ASSIGN(e.payload, core::event_payload::typed_payload(e.event_type, projected));
    return projected_row;
  };
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(store, row.project_id, project.project_revision,
                                                             std::move(event), inner));
  return std::move(written.value);
}

// The members of a catalog's JSON form, in the order the secret screen walks them.
constexpr std::array<std::string_view, 9> kCatalogMembers = {
    "decisions", "edges",      "evidence",
    "goals",     "plans",      "rules",
    "warnings",  "work_items", "workstream_projection"};

// A typed catalog screened as the screen of its JSON form would judge it,
// record by record, keeping each record's compact text instead of a value of
// the whole catalog. The form's walk judges each member name, then (the names
// labelling no value) each record of it in order: each record is judged here
// in the same order, by itself (a record nests a few levels deep, far from the
// depth the walk refuses). Text that is not UTF-8 anywhere fails first, as the
// form's check runs before its screen. None when a member name would itself
// be judged: the caller then screens the whole form.
class CatalogScreen {
 public:
  // Keeps a reference, and the records it produces point into the catalog, so the catalog must
  // outlive the result as well as the screen.
  explicit CatalogScreen(const core::Catalog& catalog) : catalog_(catalog) {}

  // Meant to be called once, as it moves the gathered records out. Of its three outcomes, an error
  // means refusal, an empty optional means the caller must screen the whole form, and a value
  // holds the screened records.
  core::Result<std::optional<DeclaredCatalog>> run() {
    for (std::string_view name : kCatalogMembers) {
      if (core::secrets::classify_text(name) || core::secrets::is_labelling_key(name)) return std::nullopt;
    }
    const auto records = [&](ProjectedKind kind) -> std::vector<TypedRecord>& {
      return declared_.records[static_cast<size_t>(kind)];
    };
    // In the order of kCatalogMembers.
    for (const core::Decision& d : catalog_.decisions)
      KIV_TRY(add(records(ProjectedKind::Decision), d, d.meta));
    for (const core::Edge& e : catalog_.edges) KIV_TRY(add_edge(e));
    for (const core::Evidence& e : catalog_.evidence) KIV_TRY(add_evidence(e));
    for (const core::Goal& g : catalog_.goals) KIV_TRY(add(records(ProjectedKind::Goal), g, g.meta));
    for (const core::Plan& p : catalog_.plans) KIV_TRY(add(records(ProjectedKind::Plan), p, p.meta));
    for (const core::Rule& r : catalog_.rules) KIV_TRY(add(records(ProjectedKind::Rule), r, r.meta));
    // Warnings are judged but not kept in the result; project_source encodes them again for the
    // event.
    for (const std::string& w : catalog_.warnings) KIV_TRY(screen(core::Json(w)));
    for (const core::WorkItem& w : catalog_.work_items)
      KIV_TRY(add(records(ProjectedKind::WorkItem), w, w.meta));
    if (catalog_.workstream_projection)
      KIV_TRY(screen(core::codec::to_json(*catalog_.workstream_projection)));
    // Reported only after the whole walk, so that invalid UTF-8 in a later record still wins over
    // a secret found in an earlier one, as it does when the whole form is checked.
    if (found_) return core::fail(core::secrets::rejection_error(*found_));
    return std::optional<DeclaredCatalog>(std::move(declared_));
  }

 private:
  // One value of the form judged, unless an earlier one was refused, and its
  // text checked: the compact text carries every string and key byte for byte
  // (escapes aside, which are ASCII).
  core::Status judge(const core::Json& value, const std::string& text) {
    // Runs for each value even after a secret was found, while the classification below stops at
    // the first find. The category reported is thus the first in walk order.
    if (!core::text::is_valid_utf8(text))
      return core::fail(core::Error::json("projection catalog contains text that is not valid UTF-8"));
    if (!found_) found_ = core::secrets::classify_value(value);
    return {};
  }

  core::Status screen(const core::Json& value) { return judge(value, core::json::compact(value)); }

  // A record's compact text, written member by member as the compact writer
  // writes an object, noting where its revision and provenance stand.
  struct RecordText {
    std::string text;
    // Either member may be missing from a given object. The callers decide what they need: typed
    // insists on the revision and add_edge on the provenance.
    std::optional<MemberSpan> revision;
    std::optional<MemberSpan> provenance;
  };
  core::Result<RecordText> record_text(const core::Json& value) {
    RecordText out;
    out.text.reserve(1024);
    out.text += '{';
    // Walks the members in the object's own order, which must also be the compact writer's, or the
    // text would differ from the one stored for the JSON form.
    for (const auto& [name, member] : value.get_ref<const core::Json::object_t&>()) {
      // A size of one means only the opening brace is there, so the first member gets no comma.
      if (out.text.size() > 1) out.text += ',';
      core::json::append_quoted(out.text, name);
      out.text += ':';
      // Taken after the colon, so the span covers the value alone.
      const size_t at = out.text.size();
      core::json::append_compact(out.text, member);
      if (name == "revision") out.revision = MemberSpan{at, out.text.size() - at};
      if (name == "source_ref") out.provenance = MemberSpan{at, out.text.size() - at};
    }
    out.text += '}';
    if constexpr (core::kCrossCheck) {
      if (out.text != core::json::compact(value))
        core::cross_check_failed("a record's compact text", out.text);
    }
    // The text just written is reused for the UTF-8 check, so the record is encoded once.
    KIV_TRY(judge(value, out.text));
    return out;
  }

  template <typename Record>
  core::Result<TypedRecord> typed(const Record& record) {
    KIV_TRY_ASSIGN(RecordText written, record_text(core::codec::to_json(record)));
    // Without a span there is no place to put the stored revision later, so such a record is
    // refused here.
    if (!written.revision) return core::fail(core::Error::storage("invalid projection payload"));
    return TypedRecord{
        .text = std::move(written.text), .revision = *written.revision, .provenance = written.provenance};
  }

  // `meta` must be the record's own member in the catalog and not a copy, since its addresses are
  // kept.
  template <typename Record>
  core::Status add(std::vector<TypedRecord>& into, const Record& record, const core::ProjectionMeta& meta) {
    KIV_TRY_ASSIGN(TypedRecord out, typed(record));
    out.id = &meta.id;
    out.key = &meta.external_key;
    out.ref = &meta.source_ref;
    into.push_back(std::move(out));
    return {};
  }

  core::Status add_evidence(const core::Evidence& evidence) {
    KIV_TRY_ASSIGN(TypedRecord out, typed(evidence));
    out.id = &evidence.id;
    out.key = &evidence.external_key;
    // The address is that of the object inside the catalog's optional and not of a temporary.
    out.ref = evidence.source_ref ? &*evidence.source_ref : nullptr;
    out.project_id = &evidence.project_id;
    // An absent provenance may still have been encoded as a null member with a span. Dropping the
    // span keeps it in step with `ref`, so later code does not take that null for a stored
    // provenance.
    if (!out.ref) out.provenance.reset();
    declared_.records[static_cast<size_t>(ProjectedKind::Evidence)].push_back(std::move(out));
    return {};
  }

  core::Status add_edge(const core::Edge& edge) {
    // A revision span, if any, is ignored: the stored edge's revision comes from the upsert.
    KIV_TRY_ASSIGN(RecordText written, record_text(core::codec::to_json(edge)));
    if (!written.provenance) return core::fail(core::Error::storage("invalid projection payload"));
    declared_.edges.push_back(
        {.edge = &edge, .text = std::move(written.text), .provenance = *written.provenance});
    return {};
  }

  const core::Catalog& catalog_;
  DeclaredCatalog declared_;
  // The first category found in walk order; once set it is not replaced.
  std::optional<core::secrets::SensitiveCategory> found_;
};

// In a cross-checked build, the screen record by record must give what the
// screen of the whole JSON form gives, and each record's text must be that
// form's record written compact.
void cross_check_screen(const core::Catalog& catalog,
                        const core::Result<std::optional<DeclaredCatalog>>& declared) {
  constexpr std::string_view kPath = "the catalog's screen, record by record";
  auto summary = encode_projection_summary(catalog);
  if (!summary) core::cross_check_failed(kPath, summary.error().display());
  core::Status whole = core::secrets::reject_secret_value(*summary);
  // Overrides the secret screen's result, giving bad UTF-8 the same precedence it has in
  // CatalogScreen::run.
  if (!core::json::texts_are_utf8(*summary))
    whole = core::fail(core::Error::json("projection catalog contains text that is not valid UTF-8"));
  // When the screen refuses, the whole form must refuse with the very same message; there are no
  // records to compare then.
  if (!declared) {
    if (whole || whole.error().display() != declared.error().display())
      core::cross_check_failed(kPath,
                               fmt::format("{} where the whole form gives {}", declared.error().display(),
                                           whole ? "success" : whole.error().display()));
    return;
  }
  // The screen declined to judge, so there is nothing to compare; project_source goes on to screen
  // the whole form.
  if (!*declared) return;
  if (!whole)
    core::cross_check_failed(kPath,
                             fmt::format("passed where the whole form gives {}", whole.error().display()));
  for (ProjectedKind kind : sources::kProjectedKinds) {
    const core::Json& batch = (*summary)[std::string(sources::kind_table(kind))];
    const std::vector<TypedRecord>& records = (**declared).records[static_cast<size_t>(kind)];
    if (batch.size() != records.size()) core::cross_check_failed(kPath, "a batch of another size");
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].text != core::json::compact(batch[i])) core::cross_check_failed(kPath, records[i].text);
  }
  const core::Json& edges = (*summary)["edges"];
  if (edges.size() != (**declared).edges.size()) core::cross_check_failed(kPath, "edges of another count");
  for (size_t i = 0; i < edges.size(); ++i)
    if ((**declared).edges[i].text != core::json::compact(edges[i]))
      core::cross_check_failed(kPath, (**declared).edges[i].text);
}

}  // namespace

// Replaces the source's edges alone: those not in `edges` are deactivated, and no change list is
// kept. The source's own revision is left as it is.
core::Status replace_source_edges(sqlite::Connection& connection, const Source& row,
                                  const std::string& fingerprint, const core::Json& edges) {
  return EdgeWriter(connection, row, fingerprint, nullptr).write(edges);
}

core::Result<Source> apply_projection_inner(sqlite::Connection& connection, const Source& source,
                                            const std::string& fingerprint, core::Json& summary,
                                            const std::optional<SourceContentReview>& review,
                                            const std::optional<core::Json>& workstream_projection,
                                            core::event_payload::SourceChanged& payload) {
  // `summary` is edited in place while it is written, so the caller should not expect it unchanged
  // afterwards. No secret screening happens on this way in.
  DeclaredCatalog declared{.summary = &summary};
  return apply_declared(connection, source, fingerprint, declared, review, workstream_projection, payload);
}

core::Result<Source> project_source_inner(opening::StoreHandle& store, const Source& source,
                                          const std::string& fingerprint, core::Json summary,
                                          const std::optional<SourceContentReview>& review,
                                          const SnapshotCheck& still_current) {
  // The fingerprint is stored and sent in the event, so it is screened like the catalog's text.
  KIV_TRY(core::secrets::reject_secret_str(fingerprint));
  if (!summary.is_object()) return core::fail(core::Error::json("projection catalog must be a JSON object"));
  // Checked ahead of the secret screen, the order CatalogScreen reproduces for typed catalogs.
  if (!core::json::texts_are_utf8(summary)) {
    return core::fail(core::Error::json("projection catalog contains text that is not valid UTF-8"));
  }
  std::optional<core::Json> workstream_projection;
  if (auto it = summary.find("workstream_projection"); it != summary.end()) {
    // A null member counts as no workstream projection. The value is copied because `summary` is
    // handed on whole.
    if (!it->is_null()) workstream_projection = *it;
  }

  // The review is what makes flagged text acceptable: under a review the
  // catalog is checked against it, without one it must hold none.
  if (review) {
    KIV_TRY_ASSIGN(sources::ProjectRecord project, sources::find_project_by_id(store, source.project_id));
    // A portable review names the file by its path below the project's root, an earlier one by its URL.
    const bool names_source =
        core::content_review::is_portable_review(*review)
            ? core::file_url::for_project_path(project.root, review->assessment.locator) == source.locator
            : review->project_root == project.root && review->assessment.locator == source.locator;
    // The review has to name both this file and these bytes: a source_sha256 of ab12 fits only the
    // fingerprint sha256:ab12. A changed file therefore needs a new review.
    if (!names_source || "sha256:" + review->assessment.source_sha256 != fingerprint) {
      return core::fail(core::Error::source_conflict("content review does not match this source"));
    }
    KIV_TRY(core::content_review::check_review_value(*review, summary));
  } else {
    KIV_TRY(core::secrets::reject_secret_value(summary));
  }
  // Points at the by-value parameter, which lives until project_declared has returned.
  DeclaredCatalog declared{.summary = &summary};
  return project_declared(store, source, fingerprint, declared, member_or_null(summary, "warnings"),
                          workstream_projection, review, still_current);
}

core::Result<core::Json> encode_projection_summary(const core::Catalog& catalog) {
  core::Json summary = core::codec::to_json(catalog);
  if (!summary.is_object()) return core::fail(core::Error::json("projection catalog must be a JSON object"));
  return summary;
}

core::Result<Source> project_source(opening::StoreHandle& store, const Source& source,
                                    const std::string& fingerprint, const core::Catalog& catalog,
                                    const SnapshotCheck& still_current) {
  KIV_TRY(core::secrets::reject_secret_str(fingerprint));
  // Screened record by record: the catalog's JSON form is never held whole.
  core::Result<std::optional<DeclaredCatalog>> declared = CatalogScreen(catalog).run();
  // Placed before the error return so that refusals are cross-checked too.
  if constexpr (core::kCrossCheck) cross_check_screen(catalog, declared);
  if (!declared) return core::fail(std::move(declared.error()));
  // A member name would itself be judged, so the catalog takes the JSON path, where the walk over
  // the whole form decides.
  if (!*declared) {
    KIV_TRY_ASSIGN(core::Json summary, encode_projection_summary(catalog));
    return project_source_inner(store, source, fingerprint, std::move(summary), std::nullopt, still_current);
  }
  std::optional<core::Json> workstream_projection;
  if (catalog.workstream_projection)
    workstream_projection = core::codec::to_json(*catalog.workstream_projection);
  // The records in `declared` point into `catalog`, which the caller keeps alive for the length of
  // this call.
  return project_declared(store, source, fingerprint, **declared, core::codec::to_json(catalog.warnings),
                          workstream_projection, std::nullopt, still_current);
}

core::Result<Source> project_source_reviewed(opening::StoreHandle& store, const Source& source,
                                             const std::string& fingerprint, const core::Catalog& catalog,
                                             const SourceContentReview& review,
                                             const SnapshotCheck& still_current) {
  // A review is checked against the catalog as one JSON value, so a reviewed projection encodes it
  // whole and does not go through CatalogScreen.
  KIV_TRY_ASSIGN(core::Json summary, encode_projection_summary(catalog));
  return project_source_inner(store, source, fingerprint, std::move(summary), review, still_current);
}

// Gives the payloads of active rows only, ordered by key. A source without rows of this kind gives
// an empty list, not an error.
core::Result<std::vector<std::string>> list_source_payloads(opening::StoreHandle& store, const Source& source,
                                                            ProjectedKind kind) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(payloads_sql(kind), source.project_id, source.id));
  std::vector<std::string> out;
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string text, rows.get<std::string>(0));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kiv::store::projection

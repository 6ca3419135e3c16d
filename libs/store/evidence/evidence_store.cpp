/*
 * Checks and stores evidence records, reads them back, and judges how current they are for a work
 * item. A draft is screened and checked first, then turned into a record and an event that go
 * together through run_write_transaction. Reads go through one listing, which parses the stored
 * payload and attaches the source row if there is one; lookups by reference and by id are narrow
 * forms of it. The currency check filters that listing to one work item and combines each record's
 * own report with the freshness of its links.
 */
#include "store/evidence/evidence_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/codec/record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "store/evidence/edge_association.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::evidence {

namespace {

// One evidence row before its source is looked up.
struct EvidenceRow {
  // The whole record as JSON. Reads build the evidence from this text and not from the table's
  // other columns, so the two must agree when a row is written.
  std::string payload_json;
  std::optional<std::string> source_id;
  // Comes from the joined projects row, so it is the same for each row of one listing. It stays
  // signed until the listing has refused negatives.
  int64_t project_revision = 0;
};

// The columns carry the aliases e and p, so a query using this select list must name its tables
// evidence e and projects p.
KIV_ROW_LAYOUT(EvidenceRow, evidence_row, column<&R::payload_json>("e.payload_json"),
               column<&R::source_id>("e.source_id"), column<&R::project_revision>("p.project_revision"));

// Changes only A to Z, whatever the locale, so the bytes of other UTF-8 characters pass through as
// they are: "AB3f" becomes "ab3f".
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return text;
}

bool blank(std::string_view text) {
  return core::text::trim(text).empty();
}

// A missing source is a storage error and not a NotFound, because the id comes from a stored
// evidence row and not from the caller. Whether the source is active is not asked here; the
// listing's query has already filtered on that.
core::Result<records::Source> load_source(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& source_id) {
  static const std::string kSelect = fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND id=?2",
                                                 records::source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, source_id));
  KIV_TRY_ASSIGN(std::optional<records::Source> found, records::source_row().read_first(row));
  if (!found)
    return core::fail(core::Error::storage(fmt::format("evidence source {} is missing", source_id)));
  return std::move(*found);
}

}  // namespace

// These are the levels check_evidence_draft accepts only with no binding missing. Evidence of
// another level, Unknown included, may be recorded without them.
bool is_verified_level(core::EvidenceLevel level) {
  using enum core::EvidenceLevel;
  return level == LocallyVerified || level == RealEnvironmentValidated || level == ReleaseCandidate ||
         level == Released;
}

// Resolves and checks everything before the insert, and returns the record as stored, which can
// differ from the argument in work item, revision and source reference. It opens no transaction
// itself: the test for a taken key and the insert belong together only if the caller holds one.
core::Result<core::Evidence> insert_evidence_row(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const std::optional<std::string>& work_item_key,
                                                 core::Evidence evidence) {
  KIV_TRY(sessions::require_active_branch(connection, project_id, evidence.branch_id));
  // An id already in the record is dropped, so only a key found in this project can set the link.
  // Without a key the evidence is stored with no work item.
  evidence.work_item_id.reset();
  if (work_item_key) {
    KIV_TRY_ASSIGN(auto work, projection::find_projected_work_item(connection, project_id, *work_item_key));
    evidence.work_item_id = work.record.meta.id;
  }
  // The query does not filter on active, so a key held by an inactive row counts as taken too.
  KIV_TRY_ASSIGN(std::optional<int64_t> taken,
                 connection.query_optional_value<int64_t>(
                     "SELECT 1 FROM evidence WHERE project_id=?1 AND external_key=?2", project_id,
                     evidence.external_key));
  if (taken)
    return core::fail(core::Error::source_conflict(
        fmt::format("evidence key {} already exists; append a new record", evidence.external_key)));
  // Both are set before the payload is serialised in the statement below, so that the JSON agrees
  // with the revision 1 written to its column.
  evidence.revision = 1;
  evidence.source_ref.reset();
  // The record is written twice, as columns to filter and join on and as the payload that reads
  // parse. Revision and active are literals in the list, so verified_at is ?14 and the payload
  // ?15; a new column must keep the placeholders in step with the arguments.
  KIV_TRY(connection.execute(
      "INSERT INTO "
      "evidence(id,project_id,work_item_id,external_key,evidence_type,level,summary,locator,sha256,"
      "source_sha,command,scope_json,branch_id,revision,verified_at,active,payload_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,1,?14,1,?15)",
      evidence.id, project_id, evidence.work_item_id, evidence.external_key, evidence.evidence_type,
      core::codec::to_json(evidence.level).get<std::string>(), evidence.summary, evidence.locator,
      evidence.sha256, evidence.source_sha, evidence.command, core::codec::to_text(evidence.scope),
      evidence.branch_id, evidence.verified_at, core::codec::to_text(evidence)));
  return evidence;
}

core::Result<events::WriteResult<core::Evidence>> write_evidence_event(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    events::NewEvent event, core::Evidence evidence, const std::optional<std::string>& work_item_key) {
  // The insert runs as the body of the event's write, so its checks see the state of that same
  // transaction. The lambda passes a copy of the evidence, since insert_evidence_row takes its
  // record by value and changes it.
  return events::run_write_transaction(store, project_id, expected_revision, std::move(event),
                                       [&](sqlite::Connection& c, uint64_t, events::NewEvent&) {
                                         return insert_evidence_row(c, project_id, work_item_key, evidence);
                                       });
}

// Needs no store, and returns the first rule broken: texts, then hashes, then time, then bindings.
core::Status check_evidence_draft(const EvidenceDraft& draft) {
  // The empty scope needs its own test, because any_of over an empty list is false and would let
  // it pass.
  if (blank(draft.external_key) || blank(draft.evidence_type) || blank(draft.summary) ||
      blank(draft.locator) || draft.scope.empty() ||
      std::ranges::any_of(draft.scope, [](const std::string& s) { return blank(s); }))
    return core::fail(core::Error::invalid_input(std::string(kEvidenceTextsRule)));
  // A hash that is absent passes at this step; one that is given must be well formed at any level.
  if ((draft.source_sha && !core::query::is_git_object_id(*draft.source_sha)) ||
      (draft.sha256 && !core::text::is_hex(*draft.sha256, 64)))
    return core::fail(core::Error::invalid_input(std::string(kEvidenceHashesRule)));
  // Zero and an absent time both pass; only negative values are refused.
  if (draft.verified_at && *draft.verified_at < 0)
    return core::fail(core::Error::invalid_input(std::string(kVerifiedAtRule)));
  if (is_verified_level(draft.level)) {
    // A temporary holding just the fields handed to the binding check, with the rest at their
    // defaults. If that check comes to depend on another field, it must be copied here as well.
    const core::Evidence bound{.locator = draft.locator,
                               .sha256 = draft.sha256,
                               .source_sha = draft.source_sha,
                               .command = draft.command,
                               .scope = draft.scope,
                               .verified_at = draft.verified_at};
    // The error lists all the missing bindings at once, so a caller can supply them in one go.
    auto missing = core::query::missing_evidence_bindings(bound);
    if (!missing.empty())
      return core::fail(core::Error::evidence_missing(
          fmt::format("verified evidence is missing bindings: {}", fmt::join(missing, ", "))));
  }
  return {};
}

core::Result<events::WriteResult<core::Evidence>> record_evidence(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  uint64_t expected_revision,
                                                                  const EvidenceDraft& draft) {
  // Runs before anything else, so a refused draft has reached neither an event nor a row. The
  // draft is scanned as given, before its hashes are lowered.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(draft)));
  KIV_TRY(check_evidence_draft(draft));
  // Hashes are lowered so that one hash given in two letter cases is stored as the same text; an
  // absent hash stays absent. The work item is left empty here because insert_evidence_row sets it
  // from the key.
  core::Evidence evidence{.id = core::ulid::generate_now(),
                          .project_id = project_id,
                          .work_item_id = std::nullopt,
                          .external_key = draft.external_key,
                          .evidence_type = draft.evidence_type,
                          .level = draft.level,
                          .summary = draft.summary,
                          .locator = draft.locator,
                          .sha256 = draft.sha256.transform(ascii_lower),
                          .source_sha = draft.source_sha.transform(ascii_lower),
                          .command = draft.command,
                          .scope = draft.scope,
                          .source_ref = std::nullopt,
                          .branch_id = draft.branch_id,
                          .revision = 1,
                          .verified_at = draft.verified_at};
  // The event refers to the id generated above and carries only id, key and level. It has to be
  // built before the evidence is moved into the write at the end.
  KIV_TRY_ASSIGN(auto typed, core::event_payload::make_event(
                                 "evidence.recorded", core::event_payload::EventImportance::Normal,
                                 fmt::format("{}{}", kRecordedSummaryPrefix, evidence.external_key),
                                 core::event_payload::EvidenceRecorded{
                                     .evidence_id = evidence.id,
                                     .external_key = evidence.external_key,
                                     .level = core::codec::to_json(evidence.level).get<std::string>()}));
  events::NewEvent event = events::new_event(std::move(typed));
  event.branch_id = draft.branch_id;
  // The event needs the id as well as the row, so the key is resolved here and again in
  // insert_evidence_row. A failed lookup here ends the call before the write begins.
  if (draft.work_item_key) {
    KIV_TRY_ASSIGN(auto work,
                   projection::find_projected_work_item(store.connection, project_id, *draft.work_item_key));
    event.work_item_id = work.record.meta.id;
  }
  return write_evidence_event(store, project_id, expected_revision, std::move(event), std::move(evidence),
                              draft.work_item_key);
}

// Without a reference it lists all visible evidence of the project; with one, the rows whose key
// or id equals it, or only whose id does when id_only is set. Rows come ordered by key, then id,
// and one unreadable row fails the whole listing instead of being skipped.
core::Result<std::vector<VisibleEvidence>> list_visible_evidence(sqlite::Connection& connection,
                                                                 const std::string& project_id,
                                                                 const std::optional<std::string>& reference,
                                                                 bool id_only, bool scoped) {
  // The left join keeps evidence that names no source. Where a source is named but its row is
  // inactive or absent, s.active=1 does not hold and the evidence is left out.
  static const auto select = [](bool scoped_read) {
    return fmt::format(
        "SELECT {} FROM evidence e LEFT JOIN sources s ON s.id=e.source_id AND s.project_id=e.project_id "
        "JOIN projects p ON p.id=e.project_id "
        "WHERE ({}) AND e.project_id=?1 AND e.active=1 AND (e.source_id IS NULL OR s.active=1) "
        "AND (?2 IS NULL OR (NOT ?3 AND e.external_key=?2) OR e.id=?2) ORDER BY e.external_key, e.id",
        evidence_row().select_list(), scoped_read ? projection::visibility_clause("evidence", "e.id") : "1");
  };
  static const std::string kAll = select(false);
  static const std::string kScoped = select(true);
  KIV_TRY_ASSIGN(sqlite::Statement statement,
                 connection.query(scoped ? kScoped : kAll, project_id, reference, id_only));
  KIV_TRY_ASSIGN(std::vector<EvidenceRow> rows, evidence_row().read_all(statement));
  std::vector<VisibleEvidence> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto evidence = core::codec::read_text<core::Evidence>(row.payload_json);
    if (!evidence)
      return core::fail(
          core::Error::storage(fmt::format("invalid stored evidence: {}", evidence.error().text)));
    // The cast below would turn a negative value into a huge one: -1 would become
    // 18446744073709551615.
    if (row.project_revision < 0) return core::fail(core::Error::storage("project revision is negative"));
    VisibleEvidence visible{.evidence = std::move(*evidence),
                            .source = std::nullopt,
                            .project_revision = static_cast<uint64_t>(row.project_revision)};
    if (row.source_id) {
      KIV_TRY_ASSIGN(records::Source source, load_source(connection, project_id, *row.source_id));
      // Must come before the source is moved into the result on the next line, since it reads from
      // it.
      if (visible.evidence.source_ref) records::compose_provenance(*visible.evidence.source_ref, source);
      visible.source = std::move(source);
    }
    out.push_back(std::move(visible));
  }
  return out;
}

// The reference may match one record's key and another's id. Such a pair is refused as ambiguous,
// because choosing either could return the wrong evidence.
core::Result<VisibleEvidence> find_visible_evidence(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    const std::string& reference) {
  KIV_TRY_ASSIGN(auto rows, list_visible_evidence(connection, project_id, reference, false, false));
  if (rows.empty()) return core::fail(core::Error::not_found(fmt::format("evidence {}", reference)));
  if (rows.size() > 1)
    return core::fail(core::Error::invalid_input("evidence ID conflicts with another external key"));
  return std::move(rows.front());
}

// Matches by id only, so a record whose external key happens to equal this id cannot take its
// place. Nothing found is reported as missing evidence, unlike the NotFound of
// find_visible_evidence.
core::Result<VisibleEvidence> latest_visible_evidence(sqlite::Connection& connection,
                                                      const std::string& project_id,
                                                      const std::string& evidence_id) {
  KIV_TRY_ASSIGN(auto rows, list_visible_evidence(connection, project_id, evidence_id, true, false));
  if (rows.empty())
    return core::fail(
        core::Error::evidence_missing(fmt::format("bound evidence {} is no longer available", evidence_id)));
  return std::move(rows.front());
}

core::Result<std::vector<EvidenceCurrencyAssessment>> check_evidence_currency(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::string>& requested_source_sha,
    const std::optional<std::string>& requested_branch, bool scoped) {
  if (requested_source_sha && !core::query::is_git_object_id(*requested_source_sha))
    return core::fail(core::Error::invalid_input("evidence currency requires a full source SHA"));
  // Keeps the work item, the listing and the edge lookups on one state; without it, a write
  // between two of these reads could mix old and new rows.
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(auto work, projection::find_projected_work_item(connection, project_id, work_item_key));
  const bool work_stale = work.source->freshness != core::SourceFreshness::Fresh;
  KIV_TRY_ASSIGN(auto rows, list_visible_evidence(connection, project_id, std::nullopt, false, scoped));
  std::vector<EvidenceCurrencyAssessment> out;
  for (auto& row : rows) {
    const core::Evidence& e = row.evidence;
    KIV_TRY_ASSIGN(EdgeAssociation association, edge_association(connection, project_id,
                                                                 {"work_item", work_item_key, "supported_by",
                                                                  "evidence", e.external_key}));
    // Evidence belongs through an active edge, through its stored work item, or, only if it has no
    // stored work item, through its scope. So evidence stored for W2 with scope "*" does not count
    // for W1 unless an edge ties them.
    const bool belongs = association.exists || e.work_item_id == work.record.meta.id ||
                         (!e.work_item_id && std::ranges::any_of(e.scope, [&](const std::string& entry) {
                           return entry == work_item_key || entry == "*";
                         }));
    if (!belongs) continue;
    // Stays empty for evidence without a source, so the assessment can tell that from a source
    // that is not fresh.
    std::optional<core::SourceFreshness> freshness;
    if (row.source) freshness = row.source->freshness;
    auto report = core::query::assess_evidence_currency(e, freshness, requested_source_sha, requested_branch);
    // The reason is added whatever the verdict, but only Current is lowered, to Unknown; another
    // verdict stands. A stale work item source counts even when the evidence belongs by scope or
    // stored id and no edge exists.
    if (association.stale || work_stale) {
      report.reasons.emplace_back("evidence association source is not fresh");
      if (report.currency == core::query::EvidenceCurrency::Current)
        report.currency = core::query::EvidenceCurrency::Unknown;
    }
    // Moving the row empties what e refers to, so e must not be read after this.
    out.push_back(EvidenceCurrencyAssessment{.row = std::move(row),
                                             .missing_bindings = std::move(report.missing_bindings),
                                             .reasons = std::move(report.reasons),
                                             .currency = report.currency});
  }
  // Nothing was written; this ends the read, and if it fails the assessments are not returned.
  KIV_TRY(transaction.commit());
  return out;
}

}  // namespace kiv::store::evidence

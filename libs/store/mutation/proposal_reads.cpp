/*
 * Turns rows of the proposal and event tables into typed values, and a proposal into the payload
 * of its events. The attempt queries share one SQL fragment that finds the resolving event of a
 * "proposal.apply_started" row: one query selects its result, the other two require that there is
 * none. Rows that describe an attempt pass through one decoder, which expects four columns in a
 * fixed order. Payload and patch members are looked up by path, so a missing member and a null one
 * look the same to the code that reads them.
 */
#include "store/mutation/proposal_reads.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ulid.hpp"
#include "store/sqlite/error.hpp"

namespace kiv::store::mutation {
namespace {

// Counted in bytes of the stored text, not in characters.
constexpr size_t kMaxIntentBytes = 4096;

// The value at `path` inside `value`, or null when any step is missing.
core::Json at_path(const core::Json& value, std::initializer_list<const char*> path) {
  // Walks by pointer so that only the value finally returned is copied. For
  // {"target":{"kind":"goal"}} and the path target, meta, id, the walk enters "target", finds no
  // "meta" and returns null.
  const core::Json* at = &value;
  for (const char* key : path) {
    // A step into text, a number or an array ends as null too, so callers cannot tell a wrongly
    // shaped parent from a missing member.
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

// One failure for each patch member of the wrong kind, worded by the payload schema's own message
// so that both report alike.
core::Error payload_schema_failure() {
  return core::Error::invalid_input(std::string(core::event_payload::kSchemaMessage));
}

// The text at `path` inside the patch, none when it is missing or null.
core::Result<std::optional<std::string>> text_at(const core::Json& patch,
                                                 std::initializer_list<const char*> path) {
  // The null test must come before the string test: absence is a valid answer here, while a number
  // or an object is a failure.
  core::Json value = at_path(patch, path);
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return core::fail(payload_schema_failure());
  return std::optional<std::string>(value.get<std::string>());
}

// Bad stored data is reported as a storage error that names the zero-based result column, not as
// invalid caller input.
core::Error column_failure(int column, std::string_view what) {
  return sqlite::sqlite_error(fmt::format("column {}: {}", column, what));
}

// The attempt of one row "event id, payload_json, project_revision, resolving event id".
core::Result<ApplyAttempt> attempt_from_row(const sqlite::Statement& row) {
  // The column numbers 0 to 3 are a contract with the two queries that feed this function; a
  // column added or moved there must be changed here as well.
  KIV_TRY_ASSIGN(std::string payload_text, row.get<std::string>(1));
  auto payload = core::json::parse(payload_text);
  if (!payload) return core::fail(column_failure(1, payload.error().text));
  ApplyAttempt attempt;
  KIV_TRY_ASSIGN(attempt.event_id, row.get<std::string>(0));
  if (!core::ulid::check_ulid_text(attempt.event_id)) return core::fail(column_failure(0, "not a ULID"));
  // Both ids live only inside the payload text, so a fault in either is reported against column 1.
  // A payload without "source_id" gives null, which is no string, and fails as "source_id" is not
  // a ULID.
  for (auto [key, field] :
       {std::pair{"proposal_id", &attempt.proposal_id}, std::pair{"source_id", &attempt.source_id}}) {
    core::Json value = at_path(*payload, {key});
    if (!value.is_string() || !core::ulid::check_ulid_text(value.get_ref<const std::string&>()))
      return core::fail(column_failure(1, fmt::format("\"{}\" is not a ULID", key)));
    *field = value.get<std::string>();
  }
  // Read as signed and tested before the cast, because a stored -1 would otherwise become
  // 18446744073709551615.
  KIV_TRY_ASSIGN(int64_t revision, row.get<int64_t>(2));
  if (revision < 0) return core::fail(column_failure(2, "negative project revision"));
  attempt.project_revision = static_cast<uint64_t>(revision);
  // A payload without "write_plan" hands null to the decoder, and a decoding failure is again
  // reported against column 1.
  auto plan = core::codec::read<core::mutation::MutationWritePlan>(at_path(*payload, {"write_plan"}));
  if (!plan) return core::fail(column_failure(1, plan.error().text));
  attempt.write_plan = std::move(*plan);
  // NULL means that no resolving event was selected and leaves the attempt open. A value that is
  // present must be a ULID like the other ids.
  KIV_TRY_ASSIGN(std::optional<std::string> resolved, row.get<std::optional<std::string>>(3));
  if (resolved && !core::ulid::check_ulid_text(*resolved)) return core::fail(column_failure(3, "not a ULID"));
  attempt.resolved_by = std::move(resolved);
  return attempt;
}

}  // namespace

core::Result<MutationProposal> get_proposal(sqlite::Connection& connection, const std::string& project_id,
                                            const std::string& proposal_id) {
  // The statement text is built on the first call and reused. Filtering by project as well as id
  // makes a proposal of another project read as not found.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM mutation_proposals WHERE project_id=?1 AND id=?2",
                  records::proposal_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, proposal_id));
  KIV_TRY_ASSIGN(std::optional<MutationProposal> found, records::proposal_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("mutation proposal {}", proposal_id)));
  return std::move(*found);
}

std::string_view proposal_status_name(ProposalStatus status) {
  return core::codec::enum_name(status);
}

// Works from the proposal as passed in, so a caller that changes status or revision must do so
// before the call for the event to show the new values. Nothing is read from the database.
core::Result<core::event_payload::ProposalTransition> proposal_event_payload(
    const MutationProposal& proposal, std::string_view action, std::optional<ProposalStatus> from,
    ProposalStatus to, const std::optional<std::string>& actor, const std::optional<std::string>& reason) {
  core::event_payload::ProposalTransition payload{.proposal_id = proposal.id,
                                                  .source_id = proposal.source_id,
                                                  .action = std::string(action),
                                                  .to = std::string(proposal_status_name(to)),
                                                  .proposal_revision = proposal.revision,
                                                  .expected_revision = proposal.expected_revision,
                                                  .actor = actor,
                                                  .reason = reason};
  // Creation has no earlier status, so `from` stays unset there.
  if (from) payload.from = std::string(proposal_status_name(*from));
  // The intent is optional detail: a non-text value or one that is too long is dropped without an
  // error. Text of 4096 bytes is kept, text of 4097 is left out whole and not shortened.
  core::Json intent = at_path(proposal.patch, {"intent"});
  if (intent.is_string() && intent.get_ref<const std::string&>().size() <= kMaxIntentBytes)
    payload.intent = intent.get<std::string>();
  // These members are stricter than the intent: missing or null gives none, but any other non-text
  // value fails the whole payload.
  KIV_TRY_ASSIGN(payload.target_kind, text_at(proposal.patch, {"target", "kind"}));
  KIV_TRY_ASSIGN(payload.target_id, text_at(proposal.patch, {"target", "meta", "id"}));
  KIV_TRY_ASSIGN(payload.target_key, text_at(proposal.patch, {"target", "meta", "external_key"}));
  // An explicit null counts as no work action; an array, text or number fails.
  core::Json work_action = at_path(proposal.patch, {"work_action"});
  if (!work_action.is_null()) {
    if (!work_action.is_object()) return core::fail(payload_schema_failure());
    payload.work_action = work_action.get<core::event_payload::JsonObject>();
  }
  return payload;
}

// Events of these types resolve the attempt they name under "attempt_event_id".
#define KIV_RESOLUTION_SUBQUERY                                                                             \
  "SELECT r.id FROM events r WHERE r.project_id=s.project_id AND r.event_type IN "                          \
  "('proposal.applied','proposal.apply_failed','proposal.apply_conflict','work.progressed','work.blocked'," \
  "'work.unblocked','work.cancelled','work.reopened','work.completed','work.draft_activated',"              \
  "'work.ordinary_confirmed') AND json_extract(r.payload_json,'$.attempt_event_id')=+s.id"

core::Result<std::optional<ApplyAttempt>> latest_proposal_attempt(sqlite::Connection& connection,
                                                                  const std::string& project_id,
                                                                  const std::string& proposal_id) {
  // The resolving id is selected as a fourth column instead of being a filter, so a resolved
  // attempt is still returned. LIMIT 1 keeps one id should several events name the same attempt.
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT s.id,s.payload_json,s.project_revision,(" KIV_RESOLUTION_SUBQUERY
                                  " LIMIT 1) FROM events s WHERE s.project_id=?1 AND "
                                  "s.event_type='proposal.apply_started' AND "
                                  "json_extract(s.payload_json,'$.proposal_id')=?2 "
                                  "ORDER BY s.project_revision DESC LIMIT 1",
                                  project_id, proposal_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<ApplyAttempt>{};
  KIV_TRY_ASSIGN(ApplyAttempt attempt, attempt_from_row(row));
  return std::optional<ApplyAttempt>(std::move(attempt));
}

core::Result<std::optional<ApplyAttempt>> pending_apply_attempt(sqlite::Connection& connection,
                                                                const std::string& project_id,
                                                                const std::string& source_id) {
  // The fourth column is a literal NULL because NOT EXISTS has already excluded attempts with a
  // resolving event. It keeps the row in the shape attempt_from_row expects, and `resolved_by` is
  // therefore always none here.
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT s.id,s.payload_json,s.project_revision,NULL FROM events s "
                       "WHERE s.project_id=?1 AND s.event_type='proposal.apply_started' AND "
                       "json_extract(s.payload_json,'$.source_id')=?2 AND NOT EXISTS(" KIV_RESOLUTION_SUBQUERY
                       ") ORDER BY s.project_revision DESC LIMIT 1",
                       project_id, source_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<ApplyAttempt>{};
  KIV_TRY_ASSIGN(ApplyAttempt attempt, attempt_from_row(row));
  return std::optional<ApplyAttempt>(std::move(attempt));
}

core::Result<bool> has_unresolved_attempt(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& proposal_id) {
  // Asks about all attempts of the proposal at once. With an open attempt at revision 5 and a
  // resolved one at revision 9, latest_proposal_attempt returns the one at 9, while this query
  // still answers true.
  KIV_TRY_ASSIGN(
      int64_t found,
      connection.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM events s WHERE s.project_id=?1 AND "
          "s.event_type='proposal.apply_started' AND json_extract(s.payload_json,'$.proposal_id')=?2 "
          "AND NOT EXISTS(" KIV_RESOLUTION_SUBQUERY "))",
          project_id, proposal_id));
  return found != 0;
}

#undef KIV_RESOLUTION_SUBQUERY

}  // namespace kiv::store::mutation

namespace kiv::core::codec {

// Used for writing and reading alike. A quoted text replaces the member's own name as JSON key, so
// renaming a member without one changes the JSON form. The listed order does not set the key order
// of the compact text, which the test expects sorted.
KIV_RECORD_LAYOUT(store::mutation::ApplyAttempt,
                  .fields = {field<&R::event_id, AsUlid>(), field<&R::proposal_id, AsUlid>(),
                             field<&R::source_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::write_plan>("plan"),
                             field<&R::resolved_by, AsUlid>("resolved_event_id")});

}  // namespace kiv::core::codec

/*
 * Finds the projected record behind a proposal and checks that it still is what the proposal was
 * bound to. A loose lookup by id or key serves callers that pick a target, and an exact lookup
 * serves verification; both build on the same SELECT and row decoder, so their column order must
 * stay the same. Verification goes from the request to the source and then to the target, and
 * stops at the first mismatch. The remaining functions work out which work item, session and
 * branch a proposal belongs to.
 */
#include "store/mutation/proposal_target.hpp"

#include <fmt/format.h>

#include <array>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/request.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/error.hpp"

namespace kiv::store::mutation {
namespace {

// `table` goes into SQL text and `display` into error messages.
struct KindTable {
  std::string_view table;
  std::string_view display;
};

// SQLite cannot bind a table name as a parameter, so it is formatted into the statement. Returning
// only literals from this switch keeps caller text out of the SQL.
KindTable kind_table(core::EntityKind kind) {
  switch (kind) {
    case core::EntityKind::Goal:
      return {"goals", "Goal"};
    case core::EntityKind::Plan:
      return {"plans", "Plan"};
    case core::EntityKind::Rule:
      return {"rules", "Rule"};
    case core::EntityKind::WorkItem:
      return {"work_items", "WorkItem"};
    case core::EntityKind::Decision:
      return {"decisions", "Decision"};
    case core::EntityKind::Evidence:
      return {"evidence", "Evidence"};
  }
  // Reached only by a value outside the listed kinds; it gives the function a result on every
  // path.
  return {"goals", "Goal"};
}

// The first lines of both target queries: the target's source (active), its
// payload and the project revision. The table name comes from the fixed list above.
std::string target_select(core::EntityKind kind) {
  // Source columns come first, then the payload and the revision, which target_row_from_row reads
  // at 11 and 12. A change in the number of source columns moves both. The inner join on an active
  // source means that a record whose source was retired yields no row.
  return fmt::format(
      "SELECT {},target.payload_json,project.project_revision\n"
      "         FROM {} target\n"
      "         JOIN sources source ON source.project_id=target.project_id AND source.id=target.source_id "
      "AND source.active=1\n"
      "         JOIN projects project ON project.id=target.project_id\n",
      records::source_row().select_list("source"), kind_table(kind).table);
}

// One statement per kind, built on first use and indexed by the kind's numeric value. The kinds
// must therefore be numbered 0 to 5; a further kind needs a larger array here and in
// exact_statements, or the lookup runs past its end.
const std::array<std::string, 6>& resolve_statements() {
  static const std::array<std::string, 6> statements = [] {
    std::array<std::string, 6> out;
    for (size_t i = 0; i < out.size(); ++i) {
      // LIMIT 2 is enough to tell a unique match from an ambiguous one without reading more rows.
      // The parameter ?2 appears twice, so one bound reference is compared with both id and key.
      out[i] = target_select(static_cast<core::EntityKind>(i)) +
               "         WHERE target.project_id=?1 AND target.active=1 AND (target.id=?2 OR "
               "target.external_key=?2)\n"
               "         ORDER BY target.external_key,target.id LIMIT 2";
    }
    return out;
  }();
  return statements;
}

// Id, key and source must all match in one row, so a record that kept its id but changed its key
// or source is not found.
const std::array<std::string, 6>& exact_statements() {
  static const std::array<std::string, 6> statements = [] {
    std::array<std::string, 6> out;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = target_select(static_cast<core::EntityKind>(i)) +
               "         WHERE target.project_id=?1 AND target.active=1 AND target.id=?2\n"
               "           AND target.external_key=?3 AND target.source_id=?4";
    }
    return out;
  }();
  return statements;
}

// Serves both statement families, since they start with the same select list.
core::Result<MutationTargetRow> target_row_from_row(const sqlite::Statement& row) {
  MutationTargetRow target;
  KIV_TRY_ASSIGN(std::string payload_text, row.get<std::string>(11));
  auto payload = core::json::parse(payload_text);
  if (!payload) return core::fail(sqlite::sqlite_error(fmt::format("column 11: {}", payload.error().text)));
  target.payload = std::move(*payload);
  // The source starts at column 0 and has to be read before the next step, which combines it with
  // the payload's "source_ref".
  KIV_TRY_ASSIGN(target.source, records::source_row().read(row, 0));
  // A payload that is no object or has no "source_ref" passes through unchanged; it is
  // require_projection_meta that later judges whether the metadata is complete.
  if (target.payload.is_object())
    if (auto ref = target.payload.find("source_ref"); ref != target.payload.end())
      records::compose_provenance(*ref, target.source);
  // The signed value is checked before the cast, as a negative one would turn into a huge unsigned
  // revision.
  KIV_TRY_ASSIGN(int64_t revision, row.get<int64_t>(12));
  if (revision < 0) return core::fail(sqlite::sqlite_error("column 12: negative project revision"));
  target.project_revision = static_cast<uint64_t>(revision);
  return target;
}

// Shared by the two metadata checks of verify_proposal_target so that both give the same error.
core::Error meta_conflict(const std::string& target_id) {
  return core::Error::source_conflict(fmt::format(
      "mutation target {} no longer matches its indexed revision and source reference", target_id));
}

}  // namespace

// The kind selects the table, so the same reference under another kind is a separate lookup. The
// match is exact: the reference is tested for blankness but not trimmed.
core::Result<MutationTargetRow> resolve_mutation_target(sqlite::Connection& connection,
                                                        const std::string& project_id, core::EntityKind kind,
                                                        const std::string& reference) {
  if (core::text::is_blank(reference))
    return core::fail(core::Error::invalid_input("mutation target reference must not be empty"));
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query(resolve_statements()[static_cast<size_t>(kind)], project_id, reference));
  std::optional<MutationTargetRow> found;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, row.step());
    if (!more) break;
    // A second row means that the reference names two records, for example the id of one and the
    // external key of another. Guessing would edit the wrong record, so the call fails instead of
    // taking the first.
    if (found) {
      return core::fail(core::Error::invalid_input(
          fmt::format("ambiguous {} mutation target {}", kind_table(kind).display, reference)));
    }
    // Decoded before the next step moves the statement on to another row. A damaged first row is
    // thus reported before any ambiguity.
    KIV_TRY_ASSIGN(MutationTargetRow target, target_row_from_row(row));
    found = std::move(target);
  }
  if (!found) {
    return core::fail(core::Error::not_found(
        fmt::format("source-backed {} mutation target {}", kind_table(kind).display, reference)));
  }
  return std::move(*found);
}

// Looks for the target as the proposal recorded it. If the key was "goal-a" at planning and is
// "goal-b" now, no row matches and the caller gets a source conflict, not a not-found error.
core::Result<MutationTargetRow> load_target_row(sqlite::Connection& connection, const std::string& project_id,
                                                const core::mutation::MutationTarget& target,
                                                const std::string& source_id) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query(exact_statements()[static_cast<size_t>(target.kind)], project_id,
                                  target.meta.id, target.meta.external_key, source_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) {
    return core::fail(core::Error::source_conflict(
        fmt::format("mutation target {} is missing, retired, or rebound", target.meta.id)));
  }
  return target_row_from_row(row);
}

core::Result<core::ProjectionMeta> require_projection_meta(const core::Json& payload) {
  // Projected payloads carry more than the metadata, so only its four keys are read.
  if (!payload.is_object()) {
    return core::fail(core::Error::invalid_input(fmt::format(
        "target lacks projection metadata: {}", core::codec::invalid_type(payload, "an object").text)));
  }
  // A missing key is left out instead of being filled in, which leaves it to the decoder to report
  // the gap. Its message becomes part of the InvalidInput text.
  core::Json meta = core::Json::object();
  for (const char* key : {"id", "external_key", "revision", "source_ref"}) {
    auto it = payload.find(key);
    if (it != payload.end()) meta[key] = *it;
  }
  auto decoded = core::codec::read<core::ProjectionMeta>(meta);
  if (!decoded) {
    return core::fail(core::Error::invalid_input(
        fmt::format("target lacks projection metadata: {}", decoded.error().text)));
  }
  return std::move(*decoded);
}

// The request checks need no database and run first. The database state is then read through the
// given connection, so a caller that goes on to write should do both in one transaction; otherwise
// the state may change after the check.
core::Result<MutationTargetRow> verify_proposal_target(sqlite::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& source_id,
                                                       const std::string& base_fingerprint,
                                                       const std::string& mutation_type,
                                                       const core::mutation::MutationPatch& request) {
  KIV_TRY(core::mutation::validate_request(request));
  const core::SourceRef& bound = request.target.meta.source_ref;
  // The same facts are held twice, in the envelope and in the request. Both copies must agree
  // before either is compared with the database.
  if (core::mutation::operation_name(request) != mutation_type || bound.source_id != source_id ||
      bound.source_fingerprint != base_fingerprint) {
    return core::fail(core::Error::invalid_input("proposal envelope disagrees with its immutable binding"));
  }

  static const std::string kSource =
      fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND id=?2 AND active=1",
                  records::source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSource, project_id, source_id));
  KIV_TRY_ASSIGN(std::optional<records::Source> source, records::source_row().read_first(row));
  if (!source) return core::fail(core::Error::not_found(fmt::format("active source {}", source_id)));
  // Freshness is judged before the contents, so a stale or unavailable source gets its own error
  // and not the general conflict below.
  switch (source->freshness) {
    case core::SourceFreshness::Stale:
      return core::fail(core::Error::source_stale(fmt::format("proposal source {}", source_id)));
    case core::SourceFreshness::Unavailable:
      return core::fail(core::Error::source_unavailable(fmt::format("proposal source {}", source_id)));
    case core::SourceFreshness::Fresh:
      break;
  }
  // Each of the three must match. A proposal bound to source revision 7 conflicts once the source
  // is at 8, even if the fingerprint is the same again.
  if (source->fingerprint != base_fingerprint || source->revision != bound.source_revision ||
      !core::json::json_equal(source->config, request.source_config)) {
    return core::fail(core::Error::source_conflict(
        fmt::format("source {} no longer matches the proposal binding", source_id)));
  }

  KIV_TRY_ASSIGN(MutationTargetRow target,
                 load_target_row(connection, project_id, request.target, source_id));
  // Uses the metadata of the current row, which is compared with what the request recorded.
  KIV_TRY_ASSIGN(core::ProjectionMeta indexed, require_projection_meta(target.payload));
  if (indexed.source_ref.source_id != source_id) return core::fail(meta_conflict(request.target.meta.id));
  // Compares the JSON forms, so each encoded member counts, including the nested source reference
  // and the revision.
  if (!core::json::json_equal(core::codec::to_json(indexed), core::codec::to_json(request.target.meta)))
    return core::fail(meta_conflict(request.target.meta.id));
  return target;
}

// Only work items and evidence can give a work item here. An evidence record with no
// "work_item_id", or a null one, is valid and unbound; a value that is present but not a ULID
// fails.
core::Result<std::optional<std::string>> check_evidence_target(const core::mutation::MutationPatch& request,
                                                               const core::Json& target_payload) {
  switch (request.target.kind) {
    case core::EntityKind::WorkItem:
      return std::optional<std::string>(request.target.meta.id);
    case core::EntityKind::Evidence: {
      if (!target_payload.is_object()) return std::optional<std::string>{};
      auto it = target_payload.find("work_item_id");
      if (it == target_payload.end() || it->is_null()) return std::optional<std::string>{};
      // The type is tested first because the string reference may be taken only from a string.
      // Both outcomes end in the same error below, each with its own detail.
      core::Status ulid = it->is_string() ? core::ulid::check_ulid_text(it->get_ref<const std::string&>())
                                          : core::fail(core::codec::invalid_type(*it, "a ULID string"));
      if (!ulid) {
        return core::fail(core::Error::invalid_input(
            fmt::format("evidence target has invalid work binding: {}", ulid.error().text)));
      }
      return std::optional<std::string>(it->get<std::string>());
    }
    default:
      return std::optional<std::string>{};
  }
}

core::Result<ProposalBinding> load_proposal_session(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    std::optional<std::string> work_item_id,
                                                    const std::optional<std::string>& session_id) {
  // Without a session there is nothing to reconcile, and the target's work item, or none, is kept.
  if (!session_id) return ProposalBinding{std::move(work_item_id), std::nullopt};
  KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(connection, project_id, *session_id));
  if (session.status != "active") {
    return core::fail(core::Error::invalid_transition(
        fmt::format("proposal session {} is {}", *session_id, session.status)));
  }
  // The session's work item fills a gap but never replaces the target's. No target item and
  // session item A give A; target item A and a session without one give A; target item A and
  // session item B fail.
  if (!work_item_id) {
    work_item_id = session.work_item_id;
  } else if (session.work_item_id && *session.work_item_id != *work_item_id) {
    return core::fail(core::Error::invalid_input("work target conflicts with the creating session"));
  }
  return ProposalBinding{std::move(work_item_id), *session_id};
}

// Unlike load_proposal_session, this does not look at the session's status, so a proposal can
// still be reviewed after its creating session has ended. A failed session lookup is passed on to
// the caller.
core::Result<std::optional<std::string>> load_bound_session(sqlite::Connection& connection,
                                                            const std::string& project_id,
                                                            const MutationProposal& proposal) {
  if (!proposal.created_by_session) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(sessions::SessionRecord session,
                 sessions::get_session(connection, project_id, *proposal.created_by_session));
  return session.branch_id;
}

}  // namespace kiv::store::mutation

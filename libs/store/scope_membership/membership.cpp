/*
 * Settles which workstream a session works in, stores the answer as a row of session_workstreams,
 * and later measures that row against the present owner of the work item and the present catalog.
 * conversation_workstream_scope is the writing path; work_workstream_scope and
 * require_same_session_workstream both start by loading the row, so a session must have been
 * recorded before either can succeed. Both scope functions fetch the catalog through
 * current_catalog and end their checks with active_workstream. Disagreements come back as
 * workstream errors, a missing row as a storage error.
 */
#include "store/scope_membership/membership.hpp"

#include <limits>
#include <vector>

#include "core/time.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::store::scope_membership {

namespace {

// The catalog's workstream with that id, which must be active.
core::Result<const core::workstream::Workstream*> active_workstream(
    const core::workstream::WorkstreamCatalog& catalog, const std::string& id) {
  // The result is a plain pointer that owns nothing, so both callers hold their catalog in a local
  // variable for as long as they use it.
  KIV_TRY_ASSIGN(const core::workstream::Workstream* found, core::workstream::find_workstream(catalog, id));
  if (found->state != core::workstream::WorkstreamState::Active)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::Inactive));
  return found;
}

core::Result<core::workstream::WorkstreamCatalog> current_catalog(sqlite::Connection& connection,
                                                                  const std::string& project_id) {
  // The authority check comes first: when it fails, its error is returned and no catalog is
  // loaded.
  KIV_TRY(workstream::check_workstream_authority(connection, project_id));
  return workstream::load_workstream_catalog(connection, project_id);
}

}  // namespace

core::Result<std::optional<std::string>> conversation_workstream(
    sqlite::Connection& connection, const std::string& project_id,
    const core::session::McpSessionBinding& binding) {
  return connection.query_optional_value<std::string>(
      "SELECT workstream_id FROM conversation_workstreams WHERE project_id=?1 AND client=?2 AND "
      "conversation=?3",
      project_id, binding.client, binding.conversation);
}

core::Status insert_session_workstream(sqlite::Connection& connection, const SessionWorkstream& record) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest number accepted and
  // 9223372036854775808 is refused before any SQL runs. Absent numbers skip the check.
  if ((record.ownership_revision && *record.ownership_revision > kMax) ||
      (record.authority_version && *record.authority_version > kMax)) {
    return core::fail(core::Error::invalid_input("revision exceeds SQLite integer range"));
  }
  // A plain INSERT with no conflict clause, so a row already stored is not replaced by this
  // statement.
  KIV_TRY(connection.execute(
      "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
      "authority_version) VALUES(?1,?2,?3,?4,?5,?6)",
      record.project_id, record.session_id, record.work_item_id, record.workstream_id,
      record.ownership_revision, record.authority_version));
  return {};
}

core::Result<SessionWorkstream> load_session_workstreams(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& session_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT work_item_id,workstream_id,ownership_revision,authority_version FROM "
                       "session_workstreams WHERE project_id=?1 AND session_id=?2",
                       project_id, session_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::storage("session workstream binding is missing"));
  // The two key columns are not selected; they are filled from the arguments the WHERE clause has
  // just matched.
  SessionWorkstream record;
  record.project_id = project_id;
  record.session_id = session_id;
  // The indexes 0 to 3 follow the column order of the SELECT above, so the two must change
  // together. The columns are read as optionals because a session without work has neither a work
  // item nor an ownership revision.
  KIV_TRY_ASSIGN(record.work_item_id, row.get<std::optional<std::string>>(0));
  KIV_TRY_ASSIGN(record.workstream_id, row.get<std::optional<std::string>>(1));
  KIV_TRY_ASSIGN(record.ownership_revision, row.get<std::optional<uint64_t>>(2));
  KIV_TRY_ASSIGN(record.authority_version, row.get<std::optional<uint64_t>>(3));
  return record;
}

core::Result<SessionWorkstream> conversation_workstream_scope(
    sqlite::Connection& connection, const records::SessionRecord& session,
    const std::optional<std::string>& explicit_workstream,
    const std::optional<core::session::McpSessionBinding>& binding) {
  KIV_TRY_ASSIGN(core::workstream::WorkstreamCatalog catalog,
                 current_catalog(connection, session.project_id));
  std::optional<std::string> chosen;
  std::optional<uint64_t> ownership_revision;
  // The branches exclude each other by what was supplied, not by what was found: a session with
  // work never looks at the conversation, even when a binding was passed.
  if (session.work_item_id) {
    KIV_TRY_ASSIGN(WorkOwnership owner,
                   work_ownership(connection, session.project_id, *session.work_item_id));
    // With work present, an explicit workstream can only confirm the owner. If the owner is A,
    // passing A changes nothing and passing B is a BindingMismatch.
    if (explicit_workstream && *explicit_workstream != owner.workstream_id)
      return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
    chosen = owner.workstream_id;
    ownership_revision = static_cast<uint64_t>(owner.revision);
  } else if (explicit_workstream) {
    chosen = explicit_workstream;
  } else if (binding) {
    // This may leave `chosen` empty when the conversation has no row, and the single-workstream
    // rule below then still applies.
    KIV_TRY_ASSIGN(chosen, conversation_workstream(connection, session.project_id, *binding));
  }
  if (!chosen && catalog.workstreams.size() == 1) chosen = catalog.workstreams.front().id;
  if (!chosen) return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::ScopeRequired));

  // The active check also covers a workstream that came from the work's owner, and it stands
  // before the insert so that a refused session leaves no row.
  KIV_TRY_ASSIGN(const core::workstream::Workstream* workstream, active_workstream(catalog, *chosen));
  SessionWorkstream record{session.project_id, session.id,         session.work_item_id,
                           workstream->id,     ownership_revision, workstream->authority_version};
  KIV_TRY(insert_session_workstream(connection, record));
  return record;
}

core::Result<SessionWorkstream> work_workstream_scope(sqlite::Connection& connection,
                                                      const records::SessionRecord& session) {
  KIV_TRY_ASSIGN(SessionWorkstream record,
                 load_session_workstreams(connection, session.project_id, session.id));
  // Two absent work items count as equal, so a session without work passes here.
  if (record.work_item_id != session.work_item_id)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
  if (!record.workstream_id)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::ScopeRequired));
  KIV_TRY_ASSIGN(core::workstream::WorkstreamCatalog catalog,
                 current_catalog(connection, session.project_id));
  if (session.work_item_id) {
    KIV_TRY_ASSIGN(WorkOwnership owner,
                   work_ownership(connection, session.project_id, *session.work_item_id));
    // The revision is compared as well as the owner, because work that moved away and back has the
    // same owner again. A row recorded at revision 2 is refused once the ownership stands at 4.
    if (owner.workstream_id != *record.workstream_id || !record.ownership_revision ||
        *record.ownership_revision != static_cast<uint64_t>(owner.revision)) {
      return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
    }
  }
  // Only the success of the check matters here; the caller gets the record as it was stored.
  KIV_TRY(active_workstream(catalog, *record.workstream_id));
  return record;
}

core::Status require_same_session_workstream(sqlite::Connection& connection, const std::string& project_id,
                                             const std::string& first_session_id,
                                             const std::string& second_session_id) {
  KIV_TRY_ASSIGN(SessionWorkstream first, load_session_workstreams(connection, project_id, first_session_id));
  KIV_TRY_ASSIGN(SessionWorkstream second,
                 load_session_workstreams(connection, project_id, second_session_id));
  // The first test is needed because two absent workstreams would compare equal. Absent work items
  // and revisions may match, so two sessions without work in the same workstream pass.
  if (!first.workstream_id || first.workstream_id != second.workstream_id ||
      first.work_item_id != second.work_item_id || first.ownership_revision != second.ownership_revision) {
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
  }
  return {};
}

}  // namespace kiv::store::scope_membership

/*
 * Opens a read confined to one workstream and returns it with the digest of its scope. Both
 * openers check the permission first, then pass either a new in-memory copy or the caller's
 * snapshot to scope_snapshot. That function reads the catalog, resolves the named work, session
 * and conversation, lets the planner settle on one workstream, and fills the visibility tables as
 * its last fallible step. All of these lookups run on the same snapshot, so the catalog, the
 * bindings and the rows read later describe one state of the store.
 */
#include "store/scoped_read/scoped_read.hpp"

#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/projected_query.hpp"
#include "store/scoped_read/visibility.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/transaction.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::store::scoped_read {

namespace {

// Runs before any copy is made, so a malformed grant or one for another project is refused without
// the cost of copying the store.
core::Status check_permission(const std::string& project_id, const ReadPermission& permission) {
  KIV_TRY(core::workstream::validate_read_permission(permission));
  if (permission.project_id != project_id)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
  return {};
}

// Declared ahead because both openers call it and its body comes last. `owned` keeps alive the
// handle that `snapshot` refers to; it is null when the caller owns that handle.
core::Result<ScopedRead> scope_snapshot(std::shared_ptr<opening::StoreHandle> owned,
                                        opening::StoreHandle& snapshot, const std::string& project_id,
                                        const ReadPermission& permission, const ScopedReadRequest& request);

}  // namespace

core::Result<WorkOwnershipCheck> workstream_ownership_check(opening::StoreHandle& store,
                                                            const std::string& project_id,
                                                            const std::string& work_item_id) {
  // A deferred transaction takes its read view at the first query and keeps it, so the authority
  // check and the ownership row come from the same state.
  KIV_TRY_ASSIGN(sqlite::Transaction tx,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  KIV_TRY(workstream::check_workstream_authority(store.connection, project_id));
  // The project and work item ids come from the arguments; the workstream and revision are filled
  // from the row below.
  WorkOwnershipCheck ownership{{}, project_id, work_item_id, 0};
  {
    // The inner block ends the statement before the commit, so no open query outlives the
    // transaction.
    KIV_TRY_ASSIGN(sqlite::Statement row,
                   store.connection.query("SELECT workstream_id,revision FROM workstream_ownership WHERE "
                                          "project_id=?1 AND work_item_id=?2",
                                          project_id, work_item_id));
    KIV_TRY_ASSIGN(bool found, row.step());
    if (!found) return core::fail(core::Error::not_found("workstream ownership"));
    KIV_TRY_ASSIGN(ownership.workstream_id, row.get<std::string>(0));
    KIV_TRY_ASSIGN(ownership.revision, row.get<uint64_t>(1));
  }
  KIV_TRY(tx.commit());
  return ownership;
}

// The first lookup only proves that the session exists in this project; its record is dropped. The
// binding returned may still lack a workstream, which scope_snapshot checks before using it.
core::Result<core::workstream::SessionWorkstream> session_scope(opening::StoreHandle& snapshot,
                                                                const std::string& project_id,
                                                                const std::string& session_id) {
  KIV_TRY(deny_not_found(sessions::get_session(snapshot.connection, project_id, session_id)));
  return deny_not_found(
      scope_membership::load_session_workstreams(snapshot.connection, project_id, session_id));
}

// An empty result is not an error here: the conversation then simply contributes nothing to the
// choice of workstream.
core::Result<std::optional<std::string>> conversation_scope(opening::StoreHandle& snapshot,
                                                            const std::string& project_id,
                                                            const core::session::McpSessionBinding& binding) {
  KIV_TRY(core::session::validate_mcp_session_binding(binding));
  return scope_membership::conversation_workstream(snapshot.connection, project_id, binding);
}

// The parts are hashed as a JSON array, not as joined text, so field boundaries count: "ab","c"
// and "a","bc" give different digests. Changing the order, the leading tag or any part changes the
// digest, as when an authority version goes from 1 to 2.
std::string scope_binding_digest(const std::string& project_id, const std::string& principal,
                                 const std::string& workstream_id, uint64_t authority_version) {
  const core::Json parts =
      core::Json::array({"kiv.scoped_read.v1", project_id, principal, workstream_id, authority_version});
  return core::hash::sha256_hex(core::json::compact(parts));
}

core::Result<ScopedRead> open_scoped_read(opening::StoreHandle& store, const std::string& project_id,
                                          const ReadPermission& permission, const ScopedReadRequest& request,
                                          uint64_t limit) {
  KIV_TRY(check_permission(project_id, permission));
  KIV_TRY_ASSIGN(opening::StoreHandle copy, opening::snapshot_into_memory(store, limit));
  // The copy moves to the heap before anything refers to it, because ScopedRead holds a plain
  // reference to the handle. Its address then stays the same when the read itself is moved.
  auto owned = std::make_shared<opening::StoreHandle>(std::move(copy));
  // `owned` is passed by copy, not moved: argument order is unspecified, and a move could empty
  // the pointer before `*owned` is evaluated.
  return scope_snapshot(owned, *owned, project_id, permission, request);
}

core::Result<ScopedRead> open_scoped_read_on_snapshot(opening::StoreHandle& snapshot,
                                                      const std::string& project_id,
                                                      const ReadPermission& permission,
                                                      const ScopedReadRequest& request) {
  KIV_TRY(check_permission(project_id, permission));
  // A read in place is accepted as it is; any other handle must be an in-memory store.
  if (!opening::is_read_in_place(snapshot)) KIV_TRY(opening::require_in_memory_store(snapshot));
  return scope_snapshot(nullptr, snapshot, project_id, permission, request);
}

namespace {

// Authorises the named work and session one by one before the planner runs, so neither can bring
// in a workstream the grant does not cover.
core::Result<ScopedRead> scope_snapshot(std::shared_ptr<opening::StoreHandle> owned,
                                        opening::StoreHandle& snapshot, const std::string& project_id,
                                        const ReadPermission& permission, const ScopedReadRequest& request) {
  // Read once and used for both authorisations and the plan, so they judge the grant against the
  // same authority versions.
  KIV_TRY_ASSIGN(core::workstream::WorkstreamCatalog catalog,
                 workstream::read_workstream_catalog(snapshot, project_id));

  std::optional<WorkOwnershipCheck> ownership;
  if (request.work) {
    // An unknown work key becomes an access denial, the same answer as for work in an unreadable
    // workstream.
    KIV_TRY_ASSIGN(projection::ProjectedWorkItem item, deny_not_found(projection::find_projected_work_item(
                                                           snapshot.connection, project_id, *request.work)));
    // NotFound is passed through here, so existing work without an ownership row is reported as
    // "workstream ownership" and not as a denial.
    KIV_TRY_ASSIGN(ownership, workstream_ownership_check(snapshot, project_id, item.record.meta.id));
    KIV_TRY(core::workstream::authorize_scoped_read(permission, catalog, ownership->workstream_id,
                                                    core::workstream::AccessKind::Read));
  }

  std::optional<std::string> requested = request.workstream;
  if (request.session) {
    KIV_TRY_ASSIGN(core::workstream::SessionWorkstream binding,
                   session_scope(snapshot, project_id, *request.session));
    // A session without a recorded workstream cannot scope a read, even if the request also names
    // a workstream.
    if (!binding.workstream_id)
      return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
    KIV_TRY(core::workstream::authorize_scoped_read(permission, catalog, *binding.workstream_id,
                                                    core::workstream::AccessKind::Read));
    // Both the work item and the workstream must match. A session bound to w1 is refused when the
    // request names w2, even if the same workstream owns both.
    if (ownership && (binding.work_item_id != ownership->work_item_id ||
                      *binding.workstream_id != ownership->workstream_id)) {
      return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
    }
    // An explicit workstream does not override the session's; if they differ, the request fails.
    if (request.workstream && *request.workstream != *binding.workstream_id)
      return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::BindingMismatch));
    // With no explicit choice, the session's workstream reaches the planner as if it had been
    // requested.
    if (!requested) requested = binding.workstream_id;
  }

  std::optional<std::string> conversation;
  if (request.conversation) {
    // This workstream is not compared with the session or the work here; it goes to the planner as
    // a separate input.
    KIV_TRY_ASSIGN(conversation, conversation_scope(snapshot, project_id, *request.conversation));
  }

  core::workstream::ScopedReadRequest plan_request;
  plan_request.requested_workstream = requested;
  plan_request.conversation_workstream = conversation;
  if (ownership) {
    plan_request.work_ownership =
        core::workstream::WorkstreamOwnership{ownership->workstream_id, project_id, ownership->work_item_id};
  }
  plan_request.access = core::workstream::AccessKind::Read;
  // The planner must arrive at one workstream. A grant for both A and B with nothing named fails
  // with "an explicit workstream is required".
  KIV_TRY_ASSIGN(core::workstream::ScopedReadPlan plan,
                 core::workstream::plan_scoped_read(catalog, permission, plan_request));
  KIV_TRY_ASSIGN(const core::workstream::Workstream* selected,
                 core::workstream::find_workstream(catalog, plan.workstream_id));
  // `selected` points into the local catalog, so the record is copied before it goes into the
  // result.
  core::workstream::Workstream workstream = *selected;

  KIV_TRY_ASSIGN(sources::ProjectRecord project,
                 sources::find_project_by_id(snapshot.connection, project_id));

  // Built before `workstream` is moved into the result, and from the catalog's authority version,
  // not the one stated in the grant.
  std::string digest =
      scope_binding_digest(project_id, permission.principal, workstream.id, workstream.authority_version);
  // Kept after every other check: a snapshot takes one view, so a request refused earlier leaves
  // the caller's snapshot free for another attempt.
  KIV_TRY(build_visibility(snapshot, project_id, workstream));
  return ScopedRead{std::move(workstream), project_id, std::move(digest),
                    std::move(owned),      snapshot,   project.project_revision};
}

}  // namespace

}  // namespace kiv::store::scoped_read

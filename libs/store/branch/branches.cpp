/*
 * Creates, switches, resolves and lists work branches. A change first checks the input that needs
 * no database, then hands a new event and an inner function to the write transaction; the inner
 * function checks the stored rows, writes and completes the event with the branch id and a typed
 * payload. The fields of a creation event must repeat the new row, because later reads verify one
 * against the other. Resolving and listing only read.
 */
#include "store/branch/branches.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/events/write_transaction.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/session_status.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::core::codec {
// The entries of `branches` use the layout of `BranchRecord`, so a change there also changes the
// JSON of this page.
KIV_RECORD_LAYOUT(store::branch::BranchListPage,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::current_branch_id, AsUlid>(), field<&R::branches>(),
                             field<&R::total>(), field<&R::offset>(), field<&R::limit>(),
                             field<&R::has_more>()});
}  // namespace kiv::core::codec

namespace kiv::store::branch {

// Both changes call this before they start a transaction, so a refused actor or reason never
// reaches the database.
core::Status check_actor_and_reason(std::string_view actor, std::string_view reason) {
  if (!core::text::is_bounded(actor, 256) || !core::text::is_bounded(reason, 4096))
    return core::fail(core::Error::invalid_input(
        "branch mutation requires actor (1..256 bytes) and reason (1..4096 bytes)"));
  return {};
}

// Expects to run inside the caller's write transaction, so that the checks and the insert see the
// same state. The name, the actor, the reason and the binding are not checked again here;
// `create_branch` has done so. The event must already have the type "branch.created", because the
// payload built below is made for that type.
core::Result<BranchRecord> create_branch_inner(sqlite::Connection& c, const std::string& project_id,
                                               const CreateBranchRequest& request, uint64_t fork_revision,
                                               events::NewEvent& event) {
  // Without a parent the branch forks from the main line and this passes. A parent must be active
  // and have forked no later than the new branch does.
  KIV_TRY(check_branch_fork(c, project_id, request.parent_branch_id, fork_revision));
  // The status is not part of the query, so a closed branch keeps its name: after "feature" is
  // abandoned, a second "feature" in the same project is still refused.
  KIV_TRY_ASSIGN(bool taken,
                 c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND name=?2)",
                                     project_id, request.name));
  if (taken) return core::fail(core::Error::invalid_input("work branch name already exists in this project"));

  std::optional<core::event_payload::JsonObject> binding;
  if (request.git_binding) {
    // Converted ahead of the insert, so a repository root that is not UTF-8 fails before a row is
    // written.
    KIV_TRY_ASSIGN(core::Json value, git_ref_binding_to_value(*request.git_binding));
    binding = value.get<core::event_payload::JsonObject>();
  }
  // SQLite stores signed 64-bit integers, so the unsigned revision is converted first, and a
  // failure ends the call before the insert.
  KIV_TRY_ASSIGN(int64_t fork_sql, events::revision_to_sql(fork_revision));
  // The row keeps only the requested ref; the full binding goes into the event. Verification later
  // compares the two byte for byte.
  BranchRecord branch{.id = core::ulid::generate_now(),
                      .project_id = project_id,
                      .name = request.name,
                      .parent_branch_id = request.parent_branch_id,
                      .git_ref = request.git_binding
                                     ? std::optional<std::string>(request.git_binding->requested_ref)
                                     : std::nullopt,
                      .fork_project_revision = fork_revision,
                      .status = std::string(branch_word(BranchStatus::Active)),
                      .revision = 1};
  // The status and the revision are fixed in the statement and set again in the record above. The
  // record is returned without being read back, so the two places must stay equal.
  static const std::string kInsert = fmt::format(
      "INSERT INTO "
      "branches(id,project_id,name,parent_branch_id,git_ref,fork_project_revision,status,revision) "
      "VALUES(?1,?2,?3,?4,?5,?6,'{}',1)",
      branch_word(BranchStatus::Active));
  KIV_TRY(c.execute(kInsert, branch.id, project_id, branch.name, branch.parent_branch_id, branch.git_ref,
                    fork_sql));

  // The id is generated in this function, so the event can be tied to the branch only now.
  event.branch_id = branch.id;
  event.summary = fmt::format("Created work branch {}", branch.name);
  // Id, name, fork revision and parent are taken from the record just inserted. If they differed
  // from the row, each later verification of the branch would fail with SourceConflict.
  KIV_TRY_ASSIGN(event.payload, core::event_payload::typed_payload(
                                    event.event_type, core::event_payload::BranchCreated{
                                                          .branch_id = branch.id,
                                                          .name = branch.name,
                                                          .fork_project_revision = fork_revision,
                                                          .source_copied = false,
                                                          .git_write_performed = false,
                                                          .parent_branch_id = branch.parent_branch_id,
                                                          .git_binding = std::move(binding),
                                                          .actor = request.actor,
                                                          .reason = request.reason}));
  return branch;
}

// `expected_revision` has two uses: it is the revision the write transaction is given to expect,
// and the fork point of the new branch.
core::Result<events::WriteResult<BranchRecord>> create_branch(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const CreateBranchRequest& request,
                                                              const core::Clock& clock) {
  KIV_TRY(core::branch::validate_branch_name(request.name));
  KIV_TRY(check_actor_and_reason(request.actor, request.reason));
  if (request.git_binding) {
    KIV_TRY(core::git::validate_git_ref_binding(*request.git_binding));
    // The clock is read only when there is a binding. An observation made at exactly the current
    // time passes; one millisecond later is refused.
    KIV_TRY_ASSIGN(int64_t now, clock());
    if (request.git_binding->observed_at > now)
      return core::fail(core::Error::invalid_input("Git binding observation is in the future"));
  }
  // This summary is only a start: the inner function replaces it with one that names the branch.
  events::NewEvent event = events::new_event("branch.created", "Created agent work branch");
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
    // The branch forks at the revision before its own creation event.
    return create_branch_inner(c, project_id, request, expected_revision, e);
  };
  return events::run_write_transaction(store, project_id, expected_revision, std::move(event), inner);
}

// Moves the project's pointer to another branch, or to the main line when `target` is none. It
// counts the sessions and claims on the branch being left but does not change them, and like the
// creation it relies on the caller's transaction.
core::Result<BranchSwitch> switch_branch_inner(sqlite::Connection& c, const std::string& project_id,
                                               const std::optional<std::string>& target,
                                               uint64_t expected_revision, const std::string& actor,
                                               const std::string& reason, events::NewEvent& event) {
  KIV_TRY(check_branch_fork(c, project_id, target, expected_revision));
  KIV_TRY_ASSIGN(std::optional<std::string> current, current_branch_id(c, project_id));
  // Two absent values are equal, so switching from the main line to the main line is refused as
  // well.
  if (current == target)
    return core::fail(core::Error::invalid_transition("work branch is already selected"));
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // `IS` rather than `=`, because the current branch is NULL on the main line and `= NULL` matches
  // no row in SQL; the count would then be 0.
  static const std::string kSessions =
      fmt::format("SELECT count(*) FROM sessions WHERE project_id=?1 AND branch_id IS ?2 AND status='{}'",
                  records::session_word(records::SessionStatus::Active));
  KIV_TRY_ASSIGN(uint64_t sessions, c.query_value<uint64_t>(kSessions, project_id, current));
  // The text "?3" is placed in the condition as a parameter, and the current time is bound to it
  // when the query runs.
  static const std::string kClaims =
      fmt::format("SELECT count(*) FROM claims WHERE project_id=?1 AND branch_id IS ?2 AND {}",
                  records::live_claim_condition("?3"));
  KIV_TRY_ASSIGN(uint64_t claims, c.query_value<uint64_t>(kClaims, project_id, current, now));
  KIV_TRY(c.execute("UPDATE projects SET current_branch_id=?1 WHERE id=?2", target, project_id));
  // Filled by position: previous, current, sessions, claims. The two counts have the same type, so
  // swapping them would compile.
  BranchSwitch selection{current, target, sessions, claims};
  // The event belongs to the branch switched to, and to none when that is the main line.
  event.branch_id = target;
  KIV_TRY_ASSIGN(event.payload,
                 core::event_payload::typed_payload(
                     event.event_type,
                     core::event_payload::BranchSwitched{
                         .selection = core::codec::to_json(selection).get<core::event_payload::JsonObject>(),
                         .git_write_performed = false,
                         .source_write_performed = false,
                         .actor = actor,
                         .reason = reason}));
  return selection;
}

core::Result<events::WriteResult<BranchSwitch>> switch_branch(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::optional<std::string>& target, const std::string& actor, const std::string& reason) {
  KIV_TRY(check_actor_and_reason(actor, reason));
  events::NewEvent event = events::new_event("branch.switched", "Changed current work branch");
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
    return switch_branch_inner(c, project_id, target, expected_revision, actor, reason, e);
  };
  return events::run_write_transaction(store, project_id, expected_revision, std::move(event), inner);
}

// Turns a name or an id into a branch id; an empty optional inside a successful result means the
// main line. The status is not looked at, so a closed branch resolves too, and a caller that needs
// an active one must check that itself.
core::Result<std::optional<std::string>> resolve_branch(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        const std::string& selector) {
  sqlite::Connection& c = store.connection;
  // Runs before the test for "main", so a failed project lookup is reported for that selector as
  // well.
  KIV_TRY(sources::find_project_by_id(c, project_id));
  // Answered without a look at `branches`. The match is exact, so "Main" goes on to the lookup.
  if (selector == "main") return std::optional<std::string>{};
  if (core::text::is_blank(selector))
    return core::fail(core::Error::invalid_input("branch selector is empty"));
  // Two rows are enough to tell a clear match from an ambiguous one. A single row that matches by
  // both name and id is returned once.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 c.query("SELECT id FROM branches WHERE project_id=?1 AND (name=?2 OR id=?2) LIMIT 2",
                         project_id, selector));
  std::vector<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string id, rows.get_ulid(0));
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return core::fail(core::Error::not_found(fmt::format("work branch {}", selector)));
  // Happens when the selector is the id of one branch and also the name of another. Neither is
  // preferred.
  if (ids.size() > 1)
    return core::fail(
        core::Error::invalid_input("branch ID conflicts with another branch name; use an unambiguous name"));
  return std::optional<std::string>(std::move(ids[0]));
}

core::Result<BranchListPage> list_branches(opening::StoreHandle& store, const std::string& project_id,
                                           const std::optional<std::string>& status, int64_t offset,
                                           int64_t limit) {
  // The word is parsed only to check it; the text itself is bound in the queries below.
  const bool status_ok = !status || core::codec::enum_from_name<BranchStatus>(*status).has_value();
  if (limit < 1 || limit > 1000 || offset < 0 || !status_ok)
    return core::fail(
        core::Error::invalid_input("branch list needs a valid status, offset and limit of 1..1000"));
  sqlite::Connection& c = store.connection;
  // The revision, the total and the rows come from three queries. In one read transaction they
  // share a snapshot, so a write by another connection in between cannot make them disagree.
  KIV_TRY_ASSIGN(sqlite::Transaction read, sqlite::Transaction::begin(c, sqlite::TransactionMode::Deferred));
  BranchListPage page{.project_id = project_id,
                      .offset = static_cast<uint64_t>(offset),
                      .limit = static_cast<uint64_t>(limit)};
  {
    // The block ends the statement's life before the commit; SQLite keeps a read transaction open
    // while a read statement is still pending.
    KIV_TRY_ASSIGN(
        sqlite::Statement row,
        c.query("SELECT project_revision,current_branch_id FROM projects WHERE id=?1", project_id));
    KIV_TRY_ASSIGN(bool found, row.step());
    if (!found) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
    KIV_TRY_ASSIGN(page.project_revision, row.get<uint64_t>(0));
    KIV_TRY_ASSIGN(page.current_branch_id, row.get_optional_ulid_text(1));
  }
  // Uses the same filter as the page query, NULL meaning any status. `has_more` compares the two,
  // so a change to one filter must be made in both.
  KIV_TRY_ASSIGN(page.total,
                 c.query_value<uint64_t>(
                     "SELECT count(*) FROM branches WHERE project_id=?1 AND (?2 IS NULL OR status=?2)",
                     project_id, status));
  // Ordering by name and then id gives a fixed order, without which pages could repeat or miss
  // rows.
  static const std::string kPage = fmt::format(
      "SELECT {} FROM branches WHERE project_id=?1 AND (?2 IS NULL OR status=?2) ORDER BY name,id LIMIT ?3 "
      "OFFSET ?4",
      branch_row().select_list());
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kPage, project_id, status, limit, offset));
    KIV_TRY_ASSIGN(page.branches, branch_row().read_all(rows));
  }
  KIV_TRY(read.commit());
  // With a total of 35, offset 20 and 10 rows give 30 < 35, so more follow; offset 30 and 5 rows
  // give 35 < 35, the end. An offset past the end yields no rows and false.
  page.has_more = page.offset + page.branches.size() < page.total;
  return page;
}

}  // namespace kiv::store::branch

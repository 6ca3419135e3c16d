/*
 * Gives sessions time-limited or open-ended claims on work items and ends those claims again.
 * claim_work and release_claim hand events::run_write_transaction an event and a callback that
 * changes the claims table and completes the event. The rules for taking a claim are in
 * acquire_claim, which works on a plain connection: it checks the session, weighs the item's
 * blockers, marks lapsed claims as expired and then inserts the new one. Expiry is lazy here: a
 * row past its time keeps the status active until acquiring, releasing or closing updates it.
 */
#include "store/claims/claims.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/codec/record.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::store::claims {

// Without a TTL the result is an empty optional, meaning a claim that does not lapse. Otherwise it
// is the sum: now 1000 and a TTL of 500 give 1500. Zero is refused, as such a claim would lapse at
// the moment it was taken.
core::Result<std::optional<int64_t>> claim_expiry(int64_t now, std::optional<uint64_t> ttl_ms) {
  if (!ttl_ms) return std::optional<int64_t>{};
  if (*ttl_ms == 0) return core::fail(core::Error::invalid_input("claim TTL must be positive"));
  // Rules out values that the signed cast below could not represent.
  if (*ttl_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return core::fail(core::Error::invalid_input(std::string(kTtlOverflow)));
  }
  // One limit for every caller, whenever it asks: the tools publish it, and the command line refuses what
  // they refuse.
  int64_t expires_at = 0;
  // The limit is tested first, so the addition runs only for an accepted TTL. The builtin stores
  // the sum in expires_at and returns true if it overflowed, which a very large `now` could still
  // cause.
  if (*ttl_ms > kMaxClaimTtlMs || __builtin_add_overflow(now, static_cast<int64_t>(*ttl_ms), &expires_at)) {
    return core::fail(core::Error::invalid_input(std::string(kExpirationOverflow)));
  }
  return std::optional<int64_t>(expires_at);
}

namespace {

using core::claim_word;
using core::ClaimStatus;

// The refusal a set of kept blockers gives, if any.
core::Status decide_on_blockers(const work::WorkReadiness& readiness, const std::string& key) {
  std::vector<work::WorkBlocker> kept;
  const auto status = readiness.item.record.status;
  // An item already marked claimed or in progress may be claimed again once nobody holds it, so
  // its status alone must not refuse the claim. The active_claim blocker is kept, and a current
  // holder still blocks others.
  const bool reclaimable = status == core::WorkStatus::Claimed || status == core::WorkStatus::InProgress;
  for (const auto& blocker : readiness.blockers) {
    if (reclaimable && blocker.code == "status_not_selectable") continue;
    kept.push_back(blocker);
  }
  auto has = [&](std::string_view code) {
    return std::any_of(kept.begin(), kept.end(), [&](const work::WorkBlocker& b) { return b.code == code; });
  };
  // The order decides which error a caller sees when several blockers apply: a held claim wins
  // over stale sources, and both win over the rest. With active_claim and source_not_fresh
  // together, the answer is the claim conflict.
  if (has("active_claim")) return core::fail(records::claims_conflict(readiness.active_claims));
  if (has("source_not_fresh")) {
    return core::fail(
        core::Error::source_stale(fmt::format("work {} or its dependencies are not fresh", key)));
  }
  if (!kept.empty()) {
    // Carries the whole kept list, so the caller learns every remaining reason and not just the
    // first.
    return core::fail(core::Error::dependency_blocked(core::codec::to_text(kept)));
  }
  return {};
}

}  // namespace

// The checks, the expiry update and the insert are separate statements, so the caller must run
// them in one write transaction or two sessions could both pass the checks. `project_revision` is
// the revision before the caller's write. The function sets the event's ids but leaves its payload
// to the caller.
core::Result<AcquiredClaim> acquire_claim(sqlite::Connection& connection,
                                          const records::SessionRecord& session,
                                          std::optional<uint64_t> ttl_ms, uint64_t project_revision,
                                          events::NewEvent& event) {
  KIV_TRY(records::require_session_active(session));
  KIV_TRY(scope_membership::work_workstream_scope(connection, session));
  KIV_TRY(records::require_active_branch(connection, session.project_id, session.branch_id));
  if (!session.work_item_id)
    return core::fail(core::Error::invalid_input("claim requires a work-bound session"));
  const std::string& work_item_id = *session.work_item_id;
  // The readiness check takes the external key, not the id. An item that exists but is no longer
  // active counts as not found.
  KIV_TRY_ASSIGN(std::optional<std::string> key,
                 connection.query_optional_value<std::string>(
                     "SELECT external_key FROM work_items WHERE project_id=?1 AND id=?2 AND active=1",
                     session.project_id, work_item_id));
  if (!key) return core::fail(core::Error::not_found(fmt::format("active work item {}", work_item_id)));
  // This one reading serves the expiry, the blockers, the stale rows and the new claim. With
  // several readings, a claim could count as live in one step and lapsed in the next.
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(std::optional<int64_t> expires_at, claim_expiry(now, ttl_ms));

  KIV_TRY_ASSIGN(work::WorkReadiness readiness,
                 work::collect_work_blockers(connection, session.project_id, *key, session.branch_id, now,
                                             project_revision));
  KIV_TRY(decide_on_blockers(readiness, *key));

  // A claim that expires exactly now is already stale: with now at 1500, an expires_at of 1500
  // matches and 1501 does not. A NULL expires_at never satisfies the comparison, so open-ended
  // claims are left alone.
  static const std::string kStale = fmt::format(
      "SELECT id FROM claims WHERE project_id=?1 AND work_item_id=?2 AND status='{}' AND expires_at<=?3",
      claim_word(ClaimStatus::Active));
  KIV_TRY_ASSIGN(sqlite::Statement stale_rows,
                 connection.query(kStale, session.project_id, work_item_id, now));
  // The ids must be collected before the update, since afterwards the rows are no longer active
  // and the query would miss them.
  std::vector<std::string> expired_ids;
  while (true) {
    KIV_TRY_ASSIGN(bool row, stale_rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, stale_rows.get<std::string>(0));
    expired_ids.push_back(std::move(id));
  }
  static const std::string kExpire = fmt::format(
      "UPDATE claims SET status='{}',revision=revision+1 WHERE project_id=?1 AND "
      "work_item_id=?2 AND status='{}' AND expires_at<=?3",
      claim_word(ClaimStatus::Expired), claim_word(ClaimStatus::Active));
  // Uses the same conditions and the same `now` as the select, so within one transaction it
  // changes exactly the listed rows. It runs before the insert so that the new claim does not
  // stand beside a lapsed one still marked active.
  KIV_TRY(connection.execute(kExpire, session.project_id, work_item_id, now));

  ClaimRecord claim{.id = core::ulid::generate(now),
                    .project_id = session.project_id,
                    .work_item_id = work_item_id,
                    .session_id = session.id,
                    .agent_id = session.agent_id,
                    .branch_id = session.branch_id,
                    .status = std::string(claim_word(ClaimStatus::Active)),
                    .acquired_at = now,
                    .expires_at = expires_at,
                    .released_at = std::nullopt,
                    .revision = 1};
  KIV_TRY(insert_claim(connection, claim));

  event.work_item_id = work_item_id;
  event.session_id = session.id;
  event.branch_id = session.branch_id;
  return AcquiredClaim{std::move(claim), std::move(expired_ids)};
}

core::Result<events::WriteResult<ClaimRecord>> claim_work(opening::StoreHandle& store,
                                                          const std::string& project_id,
                                                          uint64_t expected_revision,
                                                          const std::string& session_id,
                                                          std::optional<uint64_t> ttl_ms) {
  return events::run_write_transaction(
      store, project_id, expected_revision, events::new_event("work.claimed", "Acquired runtime work claim"),
      [&](sqlite::Connection& c, uint64_t new_revision,
          events::NewEvent& event) -> core::Result<ClaimRecord> {
        KIV_TRY_ASSIGN(records::SessionRecord session, records::get_session(c, project_id, session_id));
        // `new_revision` is the one this write creates, while readiness is judged on the state
        // before it: if the write makes revision 8, the value passed is 7.
        KIV_TRY_ASSIGN(AcquiredClaim acquired, acquire_claim(c, session, ttl_ms, new_revision - 1, event));
        // The payload also names the claims that were expired to make room, so one event accounts
        // for both changes. It has to be built before the claim is moved out in the return below.
        KIV_TRY_ASSIGN(event.payload,
                       core::event_payload::typed_payload(
                           event.event_type, core::event_payload::WorkClaimed{
                                                 .claim_id = acquired.claim.id,
                                                 .agent_id = session.agent_id,
                                                 .expired_claim_ids = std::move(acquired.expired_claim_ids),
                                                 .expires_at = acquired.claim.expires_at}));
        return std::move(acquired.claim);
      });
}

core::Result<events::WriteResult<ClaimRecord>> release_claim(opening::StoreHandle& store,
                                                             const std::string& project_id,
                                                             uint64_t expected_revision,
                                                             const std::string& session_id,
                                                             const std::string& claim_id) {
  return events::run_write_transaction(
      store, project_id, expected_revision,
      events::new_event("claim.released", "Released runtime work claim"),
      [&](sqlite::Connection& c, uint64_t, events::NewEvent& event) -> core::Result<ClaimRecord> {
        KIV_TRY_ASSIGN(records::SessionRecord session, records::get_session(c, project_id, session_id));
        KIV_TRY_ASSIGN(ClaimRecord claim, get_claim(c, project_id, claim_id));
        // Both ids must match: another session of the same agent cannot release the claim either.
        if (claim.session_id != session.id || claim.agent_id != session.agent_id) {
          return core::fail(core::Error::claim_conflict("only the holding session can release a claim"));
        }
        // Releasing is not repeatable; a claim already released or expired gives an invalid
        // transition.
        if (core::codec::enum_from_name<ClaimStatus>(claim.status) != ClaimStatus::Active) {
          return core::fail(
              core::Error::invalid_transition(fmt::format("claim {} is {}", claim.id, claim.status)));
        }
        KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
        // Releasing a claim whose time has run out still succeeds, but it is recorded as expired
        // with no release time. A live claim becomes released, with released_at set to now.
        const bool live = core::mutation::is_active_unexpired(claim, now);
        const std::string status(claim_word(live ? ClaimStatus::Released : ClaimStatus::Expired));
        const std::optional<int64_t> released_at = live ? std::optional<int64_t>(now) : std::nullopt;
        // The update needs no status condition of its own, because the status was read and checked
        // in the same transaction.
        KIV_TRY(c.execute(
            "UPDATE claims SET status=?1,released_at=?2,revision=revision+1 WHERE project_id=?3 AND "
            "id=?4",
            status, released_at, project_id, claim.id));
        // Replaces the type given when the event was created, so a lapsed claim is logged as its
        // expired form. This must come before the payload is built, because typed_payload is
        // passed the event type.
        event.event_type = "claim." + status;
        event.work_item_id = claim.work_item_id;
        event.session_id = session.id;
        event.branch_id = claim.branch_id;
        KIV_TRY_ASSIGN(event.payload,
                       core::event_payload::typed_payload(
                           event.event_type, core::event_payload::ClaimEnded{.claim_id = claim.id,
                                                                             .agent_id = session.agent_id}));
        // Reads the row again, since the local copy still has the old status, release time and
        // revision.
        return get_claim(c, project_id, claim.id);
      });
}

core::Result<ClaimRecord> get_claim(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& claim_id) {
  // Matching on the project as well makes a claim id from another project come back as not found.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM claims WHERE project_id=?1 AND id=?2", records::claim_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, claim_id));
  KIV_TRY_ASSIGN(std::optional<ClaimRecord> found, records::claim_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("claim {}", claim_id)));
  return std::move(*found);
}

core::Result<std::vector<ClaimRecord>> list_session_claims(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           const std::string& session_id) {
  // The session itself is not used; the lookup is there so that its error ends the call before an
  // empty list could be returned.
  KIV_TRY(records::get_session(store.connection, project_id, session_id));
  // Claims taken in the same millisecond share acquired_at, so rowid settles their order.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM claims WHERE project_id=?1 AND session_id=?2 ORDER BY acquired_at,rowid",
                  records::claim_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement rows, store.connection.query(kSelect, project_id, session_id));
  return records::claim_row().read_all(rows);
}

// Goes by the stored status alone and takes no time, so a claim that has lapsed but was not yet
// marked expired is still listed.
core::Result<std::vector<std::string>> active_session_claim_ids(sqlite::Connection& connection,
                                                                const std::string& project_id,
                                                                const std::string& session_id) {
  static const std::string kSelect =
      fmt::format("SELECT id FROM claims WHERE project_id=?1 AND session_id=?2 AND status='{}' ORDER BY id",
                  claim_word(ClaimStatus::Active));
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(kSelect, project_id, session_id));
  std::vector<std::string> ids;
  while (true) {
    KIV_TRY_ASSIGN(bool row, rows.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Status and revision are written as active and 1 whatever the record holds, and released_at is
// not written at all. The caller's record must agree with that, as the one built in acquire_claim
// does, or it will differ from the stored row.
core::Status insert_claim(sqlite::Connection& connection, const ClaimRecord& claim) {
  static const std::string kInsert = fmt::format(
      "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,"
      "acquired_at,expires_at,revision) VALUES(?1,?2,?3,?4,?5,?6,'{}',?7,?8,1)",
      claim_word(ClaimStatus::Active));
  KIV_TRY(connection.execute(kInsert, claim.id, claim.project_id, claim.work_item_id, claim.session_id,
                             claim.agent_id, claim.branch_id, claim.acquired_at, claim.expires_at));
  return {};
}

// Ends all of a session's active claims in one statement and records no event itself. With now at
// 2000, a claim that expired at 1500 becomes expired with no release time, and one running to 3000
// becomes released at 2000. An open-ended claim is released too, because comparing NULL is not
// true and falls to ELSE.
core::Status close_session_claims(sqlite::Connection& connection, const std::string& project_id,
                                  const std::string& session_id, int64_t now) {
  static const std::string kClose = fmt::format(
      "UPDATE claims SET status=CASE WHEN expires_at<=?1 THEN '{}' ELSE '{}' END,released_at=CASE WHEN "
      "expires_at<=?1 THEN NULL ELSE ?1 END,revision=revision+1 WHERE project_id=?2 AND session_id=?3 AND "
      "status='{}'",
      claim_word(ClaimStatus::Expired), claim_word(ClaimStatus::Released), claim_word(ClaimStatus::Active));
  KIV_TRY(connection.execute(kClose, now, project_id, session_id));
  return {};
}

}  // namespace kiv::store::claims

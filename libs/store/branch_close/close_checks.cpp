/*
 * Reads what stands on a branch and checks the evidence a closure needs, without writing anything.
 * close_inventory collects sessions, active claims, open loops, unfinished checkpoint saves and
 * pending proposals, and turns outstanding work into blocker texts; inconsistent or oversized data
 * fails the call instead. The other two entry points list the project's active sources and compare
 * a merge request with what was observed. The inventory takes several statements, so the caller
 * must run it inside one transaction and pass that transaction's revision, or the parts may
 * describe different states.
 */
#include "store/branch_close/close_checks.hpp"

#include <fmt/format.h>

#include "core/claim_record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/mutation/proposal.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sqlite/enum_words.hpp"

namespace kiv::store::branch_close {
namespace {

// Used both when a session names a checkpoint but has none and when it names another than its
// newest.
constexpr std::string_view kPointerInconsistent =
    "branch session checkpoint pointer is inconsistent; inspect retained checkpoints before closing";

// The ids a statement (?1 project, ?2 branch, at most 1001 rows) selects.
core::Result<std::vector<std::string>> list_inventory_ids(sqlite::Connection& c, std::string_view sql,
                                                          const std::string& project_id,
                                                          const std::string& branch_id) {
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(sql, project_id, branch_id));
  std::vector<std::string> ids;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string id, rows.get_ulid(0));
    ids.push_back(std::move(id));
  }
  // The statements select up to 1001 rows so that one row over the bound can be seen: 1000 ids
  // pass, 1001 fail. With a LIMIT equal to the bound, a longer list would be cut and taken for
  // complete.
  if (ids.size() > kMaxInventoryRecords)
    return core::fail(core::Error::invalid_input(
        "branch close inventory exceeds 1000 records; inspect and settle the outstanding work first"));
  return ids;
}

// The open loops of the session's latest checkpoint, appended to `loops`.
core::Status collect_open_loops(sqlite::Connection& c, const std::string& project_id,
                                const branch::BranchRecord& branch, const sessions::SessionRecord& session,
                                uint64_t revision, std::vector<branch::BranchOpenLoop>& loops) {
  // The creation time and then the id break ties between checkpoints of one revision, so the same
  // rows give the same choice each time.
  KIV_TRY_ASSIGN(
      std::optional<std::string> latest,
      c.query_optional_value<std::string>(
          "SELECT id FROM checkpoints WHERE session_id=?1 ORDER BY project_revision DESC,created_at "
          "DESC,id DESC LIMIT 1",
          session.id));
  // Having no checkpoint is normal and adds no loops, provided the session doesn't claim to have
  // one.
  if (!latest) {
    if (session.last_checkpoint_id)
      return core::fail(core::Error::source_conflict(std::string(kPointerInconsistent)));
    return {};
  }
  // Also catches a session that names no checkpoint although one exists, since an empty optional
  // never equals a filled one.
  if (session.last_checkpoint_id != latest)
    return core::fail(core::Error::source_conflict(std::string(kPointerInconsistent)));
  KIV_TRY_ASSIGN(sessions::CheckpointRecord checkpoint, sessions::get_checkpoint(c, project_id, *latest));
  // A checkpoint must fall between the branch's fork and the present revision, both included. With
  // a fork at 5 and a store at 9, revisions 5 to 9 pass, while 4 and 10 are refused.
  if (checkpoint.session_id != session.id || checkpoint.project_revision > revision ||
      checkpoint.project_revision < branch.fork_project_revision)
    return core::fail(
        core::Error::source_conflict("branch checkpoint ownership or revision is inconsistent"));
  for (size_t i = 0; i < checkpoint.open_loops.size(); ++i) {
    // Stop as soon as the bound is passed rather than collect a hostile list in full.
    if (loops.size() == kMaxInventoryRecords)
      return core::fail(
          core::Error::invalid_input("branch has more than 1000 current checkpoint open loops"));
    // The checkpoint id, the position `i` (from 0) and the text are also what a disposition
    // carries to name its loop.
    loops.push_back(branch::BranchOpenLoop{checkpoint.id, checkpoint.revision, session.id,
                                           session.work_item_id, i, checkpoint.open_loops[i]});
  }
  return {};
}

// Equal as paths: the same components, however many separators stand between
// them and whether or not a separator ends them ("." components aside).
bool same_path(std::string_view a, std::string_view b) {
  // "/a//b/" splits into "", "a", "", "b" and "", of which "a" and "b" remain. The views point
  // into `p`, so they are good only while the argument's text lives.
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
      size_t end = p.find('/', i);
      if (end == std::string_view::npos) end = p.size();
      std::string_view part = p.substr(i, end - i);
      if (!part.empty() && part != ".") out.push_back(part);
      i = end + 1;
    }
    return out;
  };
  // "/a" and "a" have the same components, so the leading slash is compared on its own. A ".." is
  // kept as a plain component: "a/../b" is not equal to "b".
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

}  // namespace

std::string describe_branch_status(std::string_view status) {
  return fmt::format("branch is {}", status);
}

// Works for a branch of any status: a closed one gets a blocker, not an error. The branch is read
// first because the checkpoint checks need its fork revision.
core::Result<BranchCloseInventory> close_inventory(sqlite::Connection& c, const std::string& project_id,
                                                   const std::string& branch_id, uint64_t revision) {
  BranchCloseInventory inv{.project_id = project_id, .project_revision = revision};
  KIV_TRY_ASSIGN(inv.branch, branch::get_branch(c, project_id, branch_id));
  {
    // Built once, on first use. The column list and the reader come from the same session_row(),
    // which keeps them in step.
    static const std::string kSessions =
        fmt::format("SELECT {} FROM sessions WHERE project_id=?1 AND branch_id=?2 ORDER BY id LIMIT 1001",
                    sessions::session_row().select_list());
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kSessions, project_id, branch_id));
    KIV_TRY_ASSIGN(inv.sessions, sessions::session_row().read_all(rows));
  }
  {
    // Status alone decides here: a claim counts until its row stops being active, whatever its
    // times say.
    static const std::string kClaims = fmt::format(
        "SELECT {} FROM claims WHERE project_id=?1 AND branch_id=?2 AND status='{}' ORDER BY id LIMIT 1001",
        records::claim_row().select_list(), core::claim_word(core::ClaimStatus::Active));
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kClaims, project_id, branch_id));
    KIV_TRY_ASSIGN(inv.unsettled_claims, records::claim_row().read_all(rows));
  }
  // Checked before the loops are collected, since a session list cut at 1001 rows would give an
  // incomplete set of loops.
  if (inv.sessions.size() > kMaxInventoryRecords || inv.unsettled_claims.size() > kMaxInventoryRecords)
    return core::fail(core::Error::invalid_input("branch close inventory exceeds 1000 sessions or claims"));
  for (const sessions::SessionRecord& session : inv.sessions)
    KIV_TRY(collect_open_loops(c, project_id, inv.branch, session, revision, inv.open_loops));

  // A save is pending when its checkpoint.started event has no created or abandoned event in the
  // project whose attempt_id is that event's id. In SQLite, CROSS JOIN fixes the join order, so
  // the search starts from the branch's sessions, and the unary + drops the column's affinity, so
  // the JSON value is compared unconverted.
  KIV_TRY_ASSIGN(inv.pending_checkpoint_attempts,
                 list_inventory_ids(
                     c,
                     "SELECT e.id FROM sessions s CROSS JOIN events e ON s.project_id=e.project_id AND "
                     "s.id=e.session_id "
                     "WHERE s.project_id=?1 AND s.branch_id=?2 AND e.event_type='checkpoint.started' AND NOT "
                     "EXISTS(SELECT 1 FROM events c WHERE c.project_id=e.project_id AND "
                     "(c.event_type='checkpoint.created' "
                     "OR c.event_type='checkpoint.abandoned') AND "
                     "json_extract(c.payload_json,'$.attempt_id')=+e.id) ORDER BY e.id LIMIT 1001",
                     project_id, branch_id));
  using core::mutation::ProposalStatus;
  // Lists the settled statuses rather than the pending ones, so a status added later blocks
  // closing until it is named here.
  static const std::string kPendingProposals = fmt::format(
      "SELECT p.id FROM mutation_proposals p JOIN sessions s ON s.project_id=p.project_id AND "
      "s.id=p.created_by_session WHERE p.project_id=?1 AND s.branch_id=?2 AND p.status NOT IN ({}) ORDER BY "
      "p.id LIMIT 1001",
      sqlite::quoted_words({ProposalStatus::Applied, ProposalStatus::Rejected, ProposalStatus::Failed,
                            ProposalStatus::Conflict}));
  KIV_TRY_ASSIGN(inv.pending_proposals, list_inventory_ids(c, kPendingProposals, project_id, branch_id));

  // The order of these checks is the order of the texts a refused caller reads, and tests compare
  // the joined message exactly.
  if (!branch::branch_is(inv.branch.status, branch::BranchStatus::Active))
    inv.blockers.push_back(describe_branch_status(inv.branch.status));
  for (const auto& s : inv.sessions) {
    // One text stands for however many sessions are active, so the first one found ends the
    // search.
    if (sessions::session_is_active(s.status)) {
      inv.blockers.emplace_back("end or hand off active sessions explicitly before closing");
      break;
    }
  }
  if (!inv.unsettled_claims.empty())
    inv.blockers.emplace_back(
        "release or expire all active-status claims through their owning sessions before closing");
  if (!inv.pending_checkpoint_attempts.empty())
    inv.blockers.emplace_back("finish or explicitly abandon pending checkpoint saves");
  if (!inv.pending_proposals.empty())
    inv.blockers.emplace_back("apply or explicitly reject outstanding source proposals");

  KIV_TRY_ASSIGN(inv.current_branch_id, branch::current_branch_id(c, project_id));
  return inv;
}

core::Result<std::vector<core::branch::BranchSourceVersion>> source_versions_for_closure(
    sqlite::Connection& c, const std::string& project_id) {
  // Ordering by id gives the list one fixed order, whatever order a caller uses for its own.
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("SELECT id,revision,fingerprint,locator,freshness FROM sources WHERE project_id=?1 AND "
              "active=1 ORDER BY id",
              project_id));
  std::vector<core::branch::BranchSourceVersion> versions;
  bool all_fresh = true;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    core::branch::BranchSourceVersion v;
    KIV_TRY_ASSIGN(v.source_id, rows.get_ulid(0));
    KIV_TRY_ASSIGN(v.revision, rows.get<uint64_t>(1));
    KIV_TRY_ASSIGN(v.fingerprint, rows.get<std::string>(2));
    KIV_TRY_ASSIGN(v.locator, rows.get<std::string>(3));
    KIV_TRY_ASSIGN(std::string freshness, rows.get<std::string>(4));
    all_fresh = all_fresh && freshness == "fresh";
    versions.push_back(std::move(v));
  }
  // A project without active sources is refused too; `all_fresh` would still be true for it, as no
  // row could clear it.
  if (versions.empty() || !all_fresh)
    return core::fail(core::Error::source_stale("branch closure requires refreshed source projections"));
  return versions;
}

// Request and observation must be both absent or both present, and of the same kind. Disagreements
// share one text, while a failing clock or an invalid git binding returns its own error.
core::Status check_merge_observation(const std::optional<core::branch::BranchMergeInput>& requested,
                                     const std::optional<branch::BranchMergeObservation>& observed,
                                     const core::Clock& clock) {
  using core::branch::BranchMergeInput;
  using Observation = branch::BranchMergeObservation;
  auto mismatch = [] {
    return core::fail(
        core::Error::invalid_input("merge observation does not match the requested closure evidence"));
  };
  if (!requested) return observed ? mismatch() : core::Status{};
  if (!observed) return mismatch();
  if (const auto* source = std::get_if<BranchMergeInput::Source>(&requested->value)) {
    const auto* seen = std::get_if<Observation::Source>(&observed->value);
    if (!seen) return mismatch();
    KIV_TRY_ASSIGN(int64_t now, clock());
    // Both ends of the size range are included: 1 and 1048576 pass, 0 and 1048577 fail. An
    // observation may be as old as it likes but not later than now.
    bool ok = seen->locator == source->locator &&
              core::text::equal_ignoring_ascii_case(seen->sha256, source->sha256) &&
              core::hash::is_sha256_hex(seen->sha256) && seen->size >= 1 && seen->size <= 1048576 &&
              seen->observed_at >= 0 && now >= seen->observed_at;
    return ok ? core::Status{} : mismatch();
  }
  // With Source ruled out above, Git is what remains. A further alternative in the variant would
  // make this std::get throw, so it needs a branch of its own first.
  const auto& git = std::get<BranchMergeInput::Git>(requested->value);
  const auto* seen = std::get_if<Observation::Git>(&observed->value);
  if (!seen) return mismatch();
  // Both bindings are validated before their fields are compared, so a malformed one is reported
  // as such and not as a mismatch.
  KIV_TRY(core::git::validate_git_ref_binding(seen->source));
  KIV_TRY(core::git::validate_git_ref_binding(seen->target));
  KIV_TRY_ASSIGN(int64_t now, clock());
  // Both refs must be the requested ones and come from one repository, and the target's commit
  // must equal the observed head_sha. At a clock of 100, an observation at 100 passes and one at
  // 101 doesn't.
  bool ok = seen->source.requested_ref == git.source_ref && seen->target.requested_ref == git.target_ref &&
            same_path(seen->source.repository_root, seen->target.repository_root) &&
            seen->target.commit_sha == seen->head_sha && now >= seen->source.observed_at &&
            now >= seen->target.observed_at;
  return ok ? core::Status{} : mismatch();
}

}  // namespace kiv::store::branch_close

namespace kiv::core::codec {
// A member added to the inventory has to be listed here as well to be part of its record layout.
KIV_RECORD_LAYOUT(store::branch_close::BranchCloseInventory,
                  .fields = {field<&R::project_id, AsUlid>(), field<&R::project_revision>(),
                             field<&R::current_branch_id, AsUlid>(), field<&R::branch>(),
                             field<&R::sessions>(), field<&R::unsettled_claims>(), field<&R::open_loops>(),
                             field<&R::pending_checkpoint_attempts>(), field<&R::pending_proposals>(),
                             field<&R::blockers>(), field<&R::history_scope>()});
}  // namespace kiv::core::codec

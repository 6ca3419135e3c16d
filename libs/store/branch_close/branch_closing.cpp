/*
 * Closes a work branch as merged or abandoned, and previews what such a closure would meet. The
 * request is checked first; then, in one write transaction, the branch inventory, the source
 * versions and the caller's decision on each open loop are compared with the store. Carried loops
 * and the closure's summary become events of their own, and a receipt recording the whole decision
 * goes into both the summary event and the closing event. Only then do the branch row and the
 * project's current branch change. The preview reads the same inventory and writes nothing.
 */
#include "store/branch_close/branch_closing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/codec/record.hpp"
#include "core/event_payload/importance.hpp"
#include "core/ulid.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/branch/branches.hpp"
#include "store/events/write_transaction.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::branch_close {
namespace {

using core::branch::BranchLoopDisposition;
using core::branch::BranchLoopResolution;

// The locator is part of the comparison, so a source that moved counts as changed even when its
// revision and fingerprint are the same.
bool same_version(const core::branch::BranchSourceVersion& a, const core::branch::BranchSourceVersion& b) {
  return a.source_id == b.source_id && a.revision == b.revision && a.fingerprint == b.fingerprint &&
         a.locator == b.locator;
}

// Ids for the events the closure appends itself, ascending, so the log lists
// them (same revision, same time) in the order they were written.
class EventIds {
 public:
  // `count` is an upper limit, not the exact need. Ids made for the same millisecond are not
  // relied on to come out in order, so they are sorted before the first is handed out.
  EventIds(int64_t now, size_t count) {
    ids_.reserve(count);
    for (size_t i = 0; i < count; ++i) ids_.push_back(core::ulid::generate(now));
    std::sort(ids_.begin(), ids_.end());
  }
  // Asking for more ids than were reserved throws instead of reading past the end.
  std::string next() { return ids_.at(next_++); }

 private:
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

// Fills in what the closure's own events share. The caller sets the branch, and for a carried loop
// the work item, because these differ by event.
events::EventRecord closure_event(const std::string& project_id, uint64_t revision, int64_t now,
                                  std::string id, std::string type, std::string summary, core::Json payload) {
  events::EventRecord record;
  record.id = std::move(id);
  record.project_id = project_id;
  record.event_type = std::move(type);
  record.importance =
      std::string(core::event_payload::importance_word(core::event_payload::EventImportance::High));
  record.summary = std::move(summary);
  record.payload = std::move(payload);
  record.project_revision = revision;
  record.created_at = now;
  return record;
}

// The work a loop is carried to: projected, current and not terminal.
core::Result<core::ProjectionMeta> carry_target(sqlite::Connection& c, const std::string& project_id,
                                                const std::string& key) {
  KIV_TRY_ASSIGN(projection::ProjectedWorkItem work,
                 projection::find_projected_work_item(c, project_id, key));
  const core::WorkStatus s = work.record.status;
  // Unknown is refused together with the terminal statuses, since it does not show that the work
  // is still open. A source that is not fresh is refused because the status read from it may be
  // out of date.
  if (work.source->freshness != core::SourceFreshness::Fresh || work.record.archived ||
      s == core::WorkStatus::Completed || s == core::WorkStatus::Cancelled || s == core::WorkStatus::Unknown)
    return core::fail(core::Error::invalid_input("carry-forward work must be current and nonterminal"));
  return std::move(work.record.meta);
}

}  // namespace

// Must run inside a write transaction. A bad disposition for a later loop returns an error after
// earlier loops may already have appended their events, and only the surrounding transaction can
// undo those.
core::Result<std::pair<branch::BranchRecord, branch::BranchCloseReceipt>> close_branch_inner(
    sqlite::Connection& c, const std::string& project_id, const std::string& branch_id,
    uint64_t expected_revision, const CloseBranchRequest& request, events::NewEvent& event) {
  // Events appended here carry the revision this write will produce: with 7 expected, they are
  // recorded at 8.
  const uint64_t revision = expected_revision + 1;
  KIV_TRY(branch::check_branch_fork(c, project_id, branch_id, expected_revision));
  KIV_TRY(branch::check_branch_fork(c, project_id, request.target_branch_id, expected_revision));
  KIV_TRY_ASSIGN(BranchCloseInventory inv, close_inventory(c, project_id, branch_id, expected_revision));
  // The blockers are joined into one message, as in "first; second", so the caller learns of them
  // together rather than one per attempt.
  if (!inv.blockers.empty()) {
    std::string message;
    for (const std::string& b : inv.blockers) message += (message.empty() ? "" : "; ") + b;
    return core::fail(core::Error::invalid_transition(std::move(message)));
  }

  KIV_TRY_ASSIGN(std::vector<core::branch::BranchSourceVersion> current,
                 source_versions_for_closure(c, project_id));
  // The caller may list versions in any order, so a copy is sorted by source id; the stored list
  // must come in that order too. This form of std::equal also compares lengths, so a source added
  // or removed since the caller looked is a conflict as well.
  std::vector<core::branch::BranchSourceVersion> seen = request.source_versions;
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.source_id < b.source_id; });
  if (!std::equal(seen.begin(), seen.end(), current.begin(), current.end(), same_version))
    return core::fail(core::Error::source_conflict("source versions changed before branch closure"));

  // Keyed by checkpoint and loop index, the pair that identifies a loop. The map holds pointers
  // into the request, which outlives it. A second decision for the same loop is refused rather
  // than replacing the first.
  std::map<std::pair<std::string, uint64_t>, const BranchLoopDisposition*> dispositions;
  for (const BranchLoopDisposition& d : request.input.open_loops)
    if (!dispositions.emplace(std::pair{d.checkpoint_id, d.index}, &d).second)
      return core::fail(core::Error::invalid_input("duplicate open-loop disposition"));

  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // One id per open loop, in case each is carried, plus one for the summary. With three loops of
  // which one is carried, two of the four ids are used.
  EventIds ids(now, inv.open_loops.size() + 1);
  const branch::BranchRecord& closing = inv.branch;
  std::vector<branch::BranchLoopReceipt> loops;
  loops.reserve(inv.open_loops.size());
  for (const branch::BranchOpenLoop& loop : inv.open_loops) {
    auto found = dispositions.find({loop.checkpoint_id, loop.index});
    if (found == dispositions.end())
      return core::fail(core::Error::invalid_input(
          fmt::format("missing disposition for checkpoint {} loop {}", loop.checkpoint_id, loop.index)));
    // Refers to the request's own element, not to the map entry, so it stays valid after the
    // erase. Erasing each match leaves only decisions that belong to no open loop of this branch.
    const BranchLoopDisposition& d = *found->second;
    dispositions.erase(found);
    // The index alone could point to different text from what the caller decided on, so the text
    // has to match exactly.
    if (d.text != loop.text)
      return core::fail(
          core::Error::source_conflict("open-loop text changed or does not match the selected checkpoint"));
    branch::BranchLoopReceipt receipt{loop, d.resolution, std::nullopt, std::nullopt};
    // Only a carried loop gets an event and a target; other resolutions are recorded in the
    // receipt alone.
    if (const auto* carry = std::get_if<BranchLoopResolution::CarryForward>(&d.resolution.value)) {
      KIV_TRY_ASSIGN(core::ProjectionMeta target, carry_target(c, project_id, carry->work_item_key));
      events::EventRecord carried =
          closure_event(project_id, revision, now, ids.next(), "branch.loop_carried",
                        core::branch::capped_event_summary(
                            fmt::format("Carry forward from {}: {}", closing.name, loop.text)),
                        core::Json{{"from_branch_id", closing.id},
                                   {"original", core::codec::to_json(loop)},
                                   {"target_work", core::codec::to_json(target)},
                                   {"reason", carry->reason}});
      carried.work_item_id = target.id;
      // Filed under the target branch, because that is where the work goes on; the payload still
      // names the branch it came from.
      carried.branch_id = request.target_branch_id;
      KIV_TRY_ASSIGN(events::EventRecord appended, events::append_event(c, std::move(carried)));
      // Moved last, after the event has taken the target's JSON and id.
      receipt.carried_to = std::move(target);
      receipt.carry_event_id = appended.id;
    }
    loops.push_back(std::move(receipt));
  }
  // Whatever remains matched no open loop. If the branch has loops 0 and 1 of a checkpoint and the
  // caller also decides on loop 2, that third decision is left over and the closure is refused.
  if (!dispositions.empty())
    return core::fail(
        core::Error::invalid_input("disposition references a foreign or superseded checkpoint loop"));

  const bool merged = request.input.outcome == core::branch::BranchCloseOutcome::Merged;
  const std::string outcome(core::codec::enum_name(request.input.outcome));
  // The receipt is built after the loops, so the summary takes a higher id than every carried
  // event. The source revision is the one before this write, while the branch revision is the one
  // after it. The current branch changes only if it is the one being closed; a project on the main
  // line or on another branch stays there.
  branch::BranchCloseReceipt receipt{.version = 1,
                                     .branch_id = closing.id,
                                     .branch_revision = closing.revision + 1,
                                     .outcome = request.input.outcome,
                                     .target_branch_id = request.target_branch_id,
                                     .actor = request.actor,
                                     .reason = request.reason,
                                     .summary = request.input.summary,
                                     .source_project_revision = expected_revision,
                                     .source_versions = std::move(current),
                                     .merge = request.merge_observation,
                                     .open_loops = std::move(loops),
                                     .retained_session_ids = {},
                                     .previous_branch_id = inv.current_branch_id,
                                     .current_branch_id = inv.current_branch_id == closing.id
                                                              ? request.target_branch_id
                                                              : inv.current_branch_id,
                                     .summary_event_id = ids.next()};
  for (const auto& s : inv.sessions) receipt.retained_session_ids.push_back(s.id);
  // The same payload goes into the summary event and the closing event, so the receipt can be read
  // from either.
  KIV_TRY_ASSIGN(core::Json receipt_value, branch::branch_close_receipt_to_value(receipt));
  const core::Json payload{{"closure", std::move(receipt_value)}};

  // The receipt keeps the whole summary; an event summary has a cap, so only it is cut.
  events::EventRecord summary =
      closure_event(project_id, revision, now, receipt.summary_event_id, "branch." + outcome,
                    core::branch::capped_event_summary(
                        fmt::format("{} work branch {}: {}", outcome, closing.name, request.input.summary)),
                    payload);
  // A merge is told on the line that receives the work; an abandoned branch keeps its summary to
  // itself.
  summary.branch_id = merged ? request.target_branch_id : std::optional<std::string>(closing.id);
  KIV_TRY(events::append_event(c, std::move(summary)));

  // The conversion to SQLite's signed integer can fail, so it comes before the row is touched.
  KIV_TRY_ASSIGN(int64_t branch_revision_sql, events::revision_to_sql(receipt.branch_revision));
  const std::string_view status = branch::branch_word(branch::closed_status(request.input.outcome));
  KIV_TRY(c.execute("UPDATE branches SET status=?1,revision=?2 WHERE project_id=?3 AND id=?4", status,
                    branch_revision_sql, project_id, closing.id));
  // Runs even when the closed branch was not current, in which case it writes back the value
  // already there.
  KIV_TRY(c.execute("UPDATE projects SET current_branch_id=?1 WHERE id=?2", receipt.current_branch_id,
                    project_id));

  event.branch_id = closing.id;
  event.summary = fmt::format("Closed work branch {} ({})", closing.name, outcome);
  event.payload = payload;
  // Built from the earlier copy, not read again, so these fields must follow whatever the UPDATE
  // above sets.
  branch::BranchRecord closed = closing;
  closed.status = std::string(status);
  closed.revision = receipt.branch_revision;
  return std::pair{std::move(closed), std::move(receipt)};
}

// Checks that need no database come before the transaction, so a malformed request fails without
// opening one. A missing target means the main line and cannot equal the branch's id.
core::Result<ClosedBranch> close_branch(opening::StoreHandle& store, const std::string& project_id,
                                        const std::string& branch_id, uint64_t expected_revision,
                                        const CloseBranchRequest& request, const core::Clock& clock) {
  KIV_TRY(core::branch::validate_close_branch_input(request.input));
  KIV_TRY(branch::check_actor_and_reason(request.actor, request.reason));
  KIV_TRY(check_merge_observation(request.input.merge, request.merge_observation, clock));
  if (request.target_branch_id == branch_id)
    return core::fail(core::Error::invalid_input("branch cannot close into itself"));
  events::NewEvent event = events::new_event("branch.closed", "Closed agent work branch");
  // Captures by reference, which is sound because the transaction runs it before this function
  // returns. The event it fills in comes back as the written event.
  auto inner = [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
    return close_branch_inner(c, project_id, branch_id, expected_revision, request, e);
  };
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(store, project_id, expected_revision,
                                                             std::move(event), inner));
  return ClosedBranch{std::move(written.value.first), std::move(written.value.second),
                      std::move(written.event)};
}

// Blockers come back as part of the inventory here, whereas the closure itself turns them into an
// error.
core::Result<BranchCloseInventory> preview_branch_close(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        const std::string& branch_id) {
  sqlite::Connection& c = store.connection;
  // One read transaction covers all the queries, so the revision and the inventory describe the
  // same state even if another connection writes meanwhile.
  KIV_TRY_ASSIGN(sqlite::Transaction read, sqlite::Transaction::begin(c, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(
      std::optional<uint64_t> revision,
      c.query_optional_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", project_id));
  // No value means the project has no row, which is different from a query that failed.
  if (!revision) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  KIV_TRY_ASSIGN(BranchCloseInventory inv, close_inventory(c, project_id, branch_id, *revision));
  // The preview also fails if the receipt check for this branch does, so an inventory is returned
  // only once that has passed.
  KIV_TRY(branch::verify_closure_receipt(c, project_id, inv.branch));
  KIV_TRY(read.commit());
  return inv;
}

}  // namespace kiv::store::branch_close

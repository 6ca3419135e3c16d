/*
 * Audits the runtime state of one project and returns findings, each with a code, a severity, the
 * object concerned and, for some, a suggested repair; it only reads and never applies a repair.
 * audit_with runs the checks one after another inside one transaction, all appending to the same
 * list, and then sorts that list by severity, code and object. Most checks left join a row to the
 * rows it refers to, so a null on the joined side means the reference is broken. Required edges
 * can be checked either by SQL or from edges the caller has already read, and both ways must give
 * equal findings. check_current_branch stands apart and answers for a single branch whether it is
 * unusable.
 */
#include "store/runtime_state/runtime_audit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "core/claim_record.hpp"
#include "core/cross_check.hpp"
#include "core/hash_index.hpp"
#include "core/ledger.hpp"
#include "core/mutation/proposal_transition.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/records/branch_status.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sqlite/enum_words.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::runtime_state {

namespace {

using Findings = std::vector<RuntimeFinding>;
using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

// Leaving out `repair` gives a finding without a suggestion. The severity should be "error",
// "warning" or "info", since severity_rank puts any other word last, together with "info".
void add(Findings& out, std::string code, std::string severity, std::string kind, std::string id,
         std::string message, std::optional<RuntimeRepair> repair = std::nullopt) {
  out.push_back(RuntimeFinding{std::move(code), std::move(severity), std::move(kind), std::move(id),
                               std::move(message), std::move(repair)});
}

std::string join(const std::vector<std::string>& problems) {
  return fmt::format("{}", fmt::join(problems, "; "));
}

// A null status, as a left join gives for a missing branch, counts as not active. Callers that
// want to report a missing branch separately test its id first.
bool branch_active(const OptText& status) {
  return status && records::branch_is(*status, records::BranchStatus::Active);
}

// Completed or cancelled: a session may start on such work, and the session that completes or cancels its
// work stays active until it ends, so neither is an inconsistent binding of a session.
bool finished_status(const OptText& status) {
  using core::WorkStatus;
  // Dereferences the status, so it may only be called behind the null test in the return below.
  const auto is = [&](WorkStatus word) { return *status == core::codec::enum_name(word); };
  return status && (is(WorkStatus::Completed) || is(WorkStatus::Cancelled));
}

// Finished, or unknown: no claim holds such work.
bool terminal_status(const OptText& status) {
  // Adds Unknown to the finished words. The session check subtracts the finished ones again and so
  // objects to Unknown alone, while the claim check objects to all three.
  return finished_status(status) || (status && *status == core::codec::enum_name(core::WorkStatus::Unknown));
}

// Steps every row of a statement, read by its layout, through `use`.
template <class Row, class Use>
core::Status each_row(sqlite::Statement& rows, const sqlite::RowLayout<Row>& layout, Use&& use) {
  // Ends at the first failure, whether it comes from the step, from reading the row or from `use`;
  // findings added before that stay in the caller's list. The row lives for one round only, so
  // `use` must copy what it keeps.
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return {};
    KIV_TRY_ASSIGN(Row row, layout.read(rows));
    KIV_TRY(use(row));
  }
}

// The rows the checks read, each listing its SELECT columns once.
struct StaleSource {
  std::string id;
  std::string freshness;
};
KIV_ROW_LAYOUT(StaleSource, stale_source_row, column<&R::id>(), column<&R::freshness>());

// An active session with the rows it points to. `work` and `branch` are the session's own columns;
// the w_, b_ and parent fields come from left joins and are null when the row is not there. So
// `work` set with `w_id` null is a dangling reference, while both null is a session without a work
// item.
struct SessionBindings {
  std::string id;
  OptText work;
  OptText branch;
  OptText w_id;
  OptInt w_active;
  OptText w_status;
  OptText w_key;
  OptText b_id;
  OptText b_status;
  OptInt fork;
  // The parent id the branch names, while parent_id below is the id of the row found for it. The
  // first set and the second null means the parent is missing.
  OptText b_parent;
  OptText parent_id;
};
// The column names carry table aliases, so a query using this list must call its tables s, w, b
// and parent. The same holds for the other layouts with prefixed columns.
KIV_ROW_LAYOUT(SessionBindings, session_bindings_row, column<&R::id>("s.id"),
               column<&R::work>("s.work_item_id"), column<&R::branch>("s.branch_id"),
               column<&R::w_id>("w.id"), column<&R::w_active>("w.active"), column<&R::w_status>("w.status"),
               column<&R::w_key>("w.external_key"), column<&R::b_id>("b.id"),
               column<&R::b_status>("b.status"), column<&R::fork>("b.fork_project_revision"),
               column<&R::b_parent>("b.parent_branch_id"), column<&R::parent_id>("parent.id"));

// A claim beside its session, work item and branch. The unprefixed fields are what the claim
// itself says, the s_ fields what its session says, and the claim check compares the two.
struct ClaimBindings {
  std::string id;
  std::string work;
  std::string session;
  std::string agent;
  OptText branch;
  std::string status;
  OptInt expires_at;
  OptInt released_at;
  OptText s_id;
  OptText s_work;
  OptText s_agent;
  OptText s_branch;
  OptText s_status;
  OptText w_id;
  OptInt w_active;
  OptText w_status;
  OptText b_id;
  OptText b_status;
};
KIV_ROW_LAYOUT(ClaimBindings, claim_bindings_row, column<&R::id>("c.id"), column<&R::work>("c.work_item_id"),
               column<&R::session>("c.session_id"), column<&R::agent>("c.agent_id"),
               column<&R::branch>("c.branch_id"), column<&R::status>("c.status"),
               column<&R::expires_at>("c.expires_at"), column<&R::released_at>("c.released_at"),
               column<&R::s_id>("s.id"), column<&R::s_work>("s.work_item_id"),
               column<&R::s_agent>("s.agent_id"), column<&R::s_branch>("s.branch_id"),
               column<&R::s_status>("s.status"), column<&R::w_id>("w.id"), column<&R::w_active>("w.active"),
               column<&R::w_status>("w.status"), column<&R::b_id>("b.id"), column<&R::b_status>("b.status"));

// A checkpoint save that was begun. The columns use the alias `started`, which both the kept table
// and the event log are given, so one layout reads either source.
struct StartedSave {
  std::string id;
  uint64_t revision;
  int64_t created_at;
};
KIV_ROW_LAYOUT(StartedSave, started_save_row, column<&R::id>("started.id"),
               column<&R::revision>("started.project_revision"),
               column<&R::created_at>("started.created_at"));

// A session's checkpoint pointer and what it leads to. k_id is null when no such checkpoint
// exists, and k_session tells whose checkpoint it is.
struct CheckpointPointer {
  std::string id;
  std::string pointer;
  OptText k_id;
  OptText k_session;
  // 1 when the session has a newer checkpoint than the one pointed to, otherwise 0. Checkpoints
  // are ordered by revision, then creation time, then id: a pointer to (7,100,a) with a newest of
  // (7,120,b) gives 1, because the revisions tie and 120 is above 100.
  int64_t newer;
};
// The last column ends in a line break, and the query that uses this list writes "SELECT {}FROM"
// with no space. Removing the break would join END and FROM into one word.
KIV_ROW_LAYOUT(
    CheckpointPointer, checkpoint_pointer_row, column<&R::id>("s.id"),
    column<&R::pointer>("s.last_checkpoint_id"), column<&R::k_id>("k.id"),
    column<&R::k_session>("k.session_id"),
    column<&R::newer>("CASE WHEN k.id IS NULL OR l.id IS NULL THEN 0 ELSE "
                      "(l.project_revision,l.created_at,l.id)>(k.project_revision,k.created_at,k.id) END\n"));

struct ArtifactEvent {
  std::string id;
  OptText source;
};
KIV_ROW_LAYOUT(ArtifactEvent, artifact_event_row, column<&R::id>("a.id"),
               column<&R::source>("a.source_event_id"));

// Read by the audit of all branches and by check_current_branch. parent_ref is the id the branch
// names, parent_id the one found by the join, null when there is no such branch in the project.
struct BranchParent {
  std::string id;
  std::string status;
  int64_t fork;
  OptText parent_ref;
  OptText parent_id;
};
struct ProjectState {
  uint64_t project_revision;
  OptText current_branch_id;
};
KIV_ROW_LAYOUT(ProjectState, project_state_row, column<&R::project_revision>(),
               column<&R::current_branch_id>());

KIV_ROW_LAYOUT(BranchParent, branch_parent_row, column<&R::id>("b.id"), column<&R::status>("b.status"),
               column<&R::fork>("b.fork_project_revision"), column<&R::parent_ref>("b.parent_branch_id"),
               column<&R::parent_id>("parent.id"));

struct OpenProposal {
  std::string id;
  std::string status;
};
KIV_ROW_LAYOUT(OpenProposal, open_proposal_row, column<&R::id>(), column<&R::status>());

// A required edge with the state of its source and ends. `origin` and `target` repeat the key when
// that end is an active record and are null otherwise, so null is the sign of a missing or retired
// end.
struct RequiredEdge {
  std::string id;
  std::string from_kind;
  std::string from_key;
  std::string relation;
  std::string to_kind;
  std::string to_key;
  OptText s_id;
  OptInt s_active;
  OptText origin;
  OptText target;
};
// Whether the project ?1 has an active record of the kind and key the two
// edge columns name: one seek in the kind's (project, key) index.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntityTables = {
    {{"goal", "goals"},
     {"plan", "plans"},
     {"rule", "rules"},
     {"work_item", "work_items"},
     {"decision", "decisions"},
     {"evidence", "evidence"}}};

// Builds an SQL expression, not a value: `kind` and `key` must be column names such as
// "e.from_kind" and "e.from_key", which are pasted in as they are. The project stays the numbered
// parameter ?1, so the expression can appear twice in a statement and still needs one bound value.
// A kind outside the table gives 0, as if the record did not exist.
std::string active_entity_sql(std::string_view kind, std::string_view key) {
  std::string out = fmt::format("CASE {}", kind);
  for (const auto& [name, table] : kEntityTables)
    out += fmt::format(
        " WHEN '{}' THEN EXISTS(SELECT 1 FROM {} WHERE project_id=?1 AND external_key={} AND active=1)", name,
        table, key);
  return out + " ELSE 0 END";
}

KIV_ROW_LAYOUT(RequiredEdge, required_edge_row, column<&R::id>("e.id"), column<&R::from_kind>("e.from_kind"),
               column<&R::from_key>("e.from_key"), column<&R::relation>("e.relation"),
               column<&R::to_kind>("e.to_kind"), column<&R::to_key>("e.to_key"), column<&R::s_id>("s.id"),
               column<&R::s_active>("s.active"), column<&R::origin>("e.origin"),
               column<&R::target>("e.target"));

// Only active sources count. "unavailable" is an error; every other word except 'fresh' is a
// warning, and its message tells how to refresh the source.
core::Status check_source_freshness(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 c.query(fmt::format("SELECT {} FROM sources WHERE project_id=?1 AND active=1 AND "
                                     "freshness<>'fresh' ORDER BY id",
                                     stale_source_row().select_list()),
                         p));
  return each_row(rows, stale_source_row(), [&](const StaleSource& r) -> core::Status {
    const bool unavailable = r.freshness == "unavailable";
    add(out, unavailable ? "source_unavailable" : "source_stale", unavailable ? "error" : "warning", "source",
        r.id,
        fmt::format(
            "Active source metadata is {}; Store did not access the source locator or change its state{}",
            r.freshness, unavailable ? "" : "; run kiv status to re-read the source and refresh it"));
    return {};
  });
}

// Reports every active session exactly once, as "active_session" when its references hold and as
// "orphan_session" when they do not, and returns how many there are. `revision` is the project's
// current revision; it bounds the branch's fork and is printed in the suggested commands.
core::Result<uint64_t> check_session_bindings(sqlite::Connection& c, const std::string& p, uint64_t revision,
                                              Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query(fmt::format("SELECT {} FROM sessions s\n"
                          "LEFT JOIN work_items w ON w.project_id=s.project_id AND w.id=s.work_item_id\n"
                          "LEFT JOIN branches b ON b.project_id=s.project_id AND b.id=s.branch_id\n"
                          "LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
                          "parent.id=b.parent_branch_id\n"
                          "WHERE s.project_id=?1 AND s.status='{}' ORDER BY s.id",
                          session_bindings_row().select_list(),
                          sessions::session_word(sessions::SessionStatus::Active)),
              p));
  uint64_t count = 0;
  KIV_TRY(each_row(rows, session_bindings_row(), [&](const SessionBindings& r) -> core::Status {
    ++count;
    std::vector<std::string> problems;
    if (r.work && !r.w_id) problems.emplace_back("bound work item is missing");
    // Comparing an empty optional with 0 gives false, so a missing work item is reported by the
    // line above and not also as retired.
    if (r.w_active == 0) problems.emplace_back("bound work item is retired");
    // What remains after taking out the finished words is Unknown. A session on completed or
    // cancelled work is allowed and gets advice further down.
    if (terminal_status(r.w_status) && !finished_status(r.w_status))
      problems.push_back(fmt::format("bound work item is terminal or unusable ({})", *r.w_status));
    if (r.branch && !r.b_id) problems.emplace_back("bound branch is missing");
    if (r.b_id && !branch_active(r.b_status))
      problems.push_back(fmt::format("bound branch is {}", r.b_status.value_or("")));
    // A fork at the current revision is accepted: at revision 10, 10 passes and 11 does not. The
    // negative test comes first so that the cast only sees values it can represent.
    if (r.b_id && r.fork && (*r.fork < 0 || static_cast<uint64_t>(*r.fork) > revision))
      problems.emplace_back("bound branch forks from a future project revision");
    // The branch row was joined on the session's branch id, so a parent equal to r.branch is a
    // branch that is its own parent.
    if (r.b_parent && (r.b_parent == r.branch || !r.parent_id))
      problems.emplace_back("bound branch has an invalid parent reference");
    // Offered with both kinds of finding, since a sound session may also belong to a process that
    // is gone. The audit cannot tell, which is why that finding is only "info".
    RuntimeRepair repair{RepairKind::InterruptSession, r.id};
    // The session whose work is done is told how it ends, or how its work goes on.
    const std::string finished =
        finished_status(r.w_status) && r.w_active != 0
            ? fmt::format(
                  "; its work item {0} is {1}: end the session once its work is handed on (kiv "
                  "session end --session {2} --expected-revision {3}), or reopen the work to go on "
                  "with it (kiv work reopen {0} --session {2} --reason <why> --next-action <next "
                  "step> --expected-revision {3})",
                  r.w_key.value_or(""), *r.w_status, r.id, revision)
            : std::string();
    if (problems.empty())
      add(out, "active_session", "info", "session", r.id,
          "Session is active in the database; process liveness was not inspected, so death cannot be "
          "inferred" +
              finished,
          repair);
    else
      add(out, "orphan_session", "error", "session", r.id,
          "Active session has inconsistent bindings: " + join(problems), repair);
    return {};
  }));
  return count;
}

// Looks at every claim of the project, not only the active ones. Disagreement with the owning
// session and missing rows are reported for any status; retired or finished work, an inactive
// branch and a release time matter only while the claim is active. One claim can give both an
// "expired_claim" and an "invalid_claim" finding.
core::Status check_claims(sqlite::Connection& c, const std::string& p, int64_t now, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query(fmt::format("SELECT {} FROM claims c\n"
                          "LEFT JOIN sessions s ON s.project_id=c.project_id AND s.id=c.session_id\n"
                          "LEFT JOIN work_items w ON w.project_id=c.project_id AND w.id=c.work_item_id\n"
                          "LEFT JOIN branches b ON b.project_id=c.project_id AND b.id=c.branch_id\n"
                          "WHERE c.project_id=?1 ORDER BY c.id",
                          claim_bindings_row().select_list()),
              p));
  return each_row(rows, claim_bindings_row(), [&](const ClaimBindings& r) -> core::Status {
    const bool active = core::codec::enum_from_name<core::ClaimStatus>(r.status) == core::ClaimStatus::Active;
    // The expiry instant itself counts as expired: a claim with expires_at 1000 is reported when
    // `now` is 1000. A claim without an expiry is never reported here.
    if (active && !r.released_at && r.expires_at && *r.expires_at <= now)
      add(out, "expired_claim", "warning", "claim", r.id,
          fmt::format("Active claim expired at {}; no automatic repair was applied", *r.expires_at),
          RuntimeRepair{RepairKind::ExpireClaim, r.id});
    std::vector<std::string> problems;
    if (r.s_id) {
      // An empty optional never equals a string, so a session without a work item or agent also
      // counts as different from its claim.
      if (r.s_work != r.work) problems.emplace_back("work item differs from the owning session");
      if (r.s_agent != r.agent) problems.emplace_back("agent differs from the owning session");
      // Both sides are optional here, so a claim without a branch agrees with a session without
      // one.
      if (r.branch != r.s_branch) problems.emplace_back("branch differs from the owning session");
      if (active && !sessions::session_is_active(r.s_status.value_or("")))
        problems.emplace_back("active claim belongs to a non-active session");
    } else {
      // With no session row, the comparisons above would only repeat this one fault as several, so
      // they are skipped.
      problems.push_back(fmt::format("owning session {} is missing", r.session));
    }
    if (!r.w_id) problems.emplace_back("work item is missing");
    if (active && r.w_active == 0) problems.emplace_back("work item is retired");
    if (active && terminal_status(r.w_status)) problems.emplace_back("work item is terminal or unusable");
    if (r.branch && !r.b_id) problems.emplace_back("branch is missing");
    if (active && r.b_id && !branch_active(r.b_status)) problems.emplace_back("branch is not active");
    if (active && r.released_at) problems.emplace_back("active claim has a release timestamp");
    if (!problems.empty())
      add(out, "invalid_claim", "error", "claim", r.id,
          "Claim has inconsistent bindings or state: " + join(problems));
    return {};
  });
}

// The attempts are the open ones the append keeps, so the check costs the
// attempts still open, not every attempt the log holds; a cross-checked build
// also finds them in the log itself and stops at a difference.
core::Status check_unfinished_checkpoint_saves(sqlite::Connection& c, const std::string& p, Findings& out) {
  // attempt_id is renamed to id and the subquery is called `started`, so the layout's column names
  // fit this table as well as the events table.
  static const std::string kOpen = fmt::format(
      "SELECT {} FROM (SELECT attempt_id AS id,project_revision,created_at FROM open_checkpoint_attempts "
      "WHERE project_id=?1) started ORDER BY started.project_revision,started.id",
      started_save_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kOpen, p));
  KIV_TRY_ASSIGN(std::vector<StartedSave> open, started_save_row().read_all(rows));
  // The log query takes each "checkpoint.started" event whose id no created or abandoned event
  // names as its attempt. The IS NOT NULL inside is essential: one NULL in the list of a NOT IN
  // keeps SQL from ever finding it true, and the log would then seem to hold no open attempt.
  if constexpr (core::kCrossCheck) {
    static const std::string kFromLog = fmt::format(
        "SELECT {} FROM events started\n"
        "WHERE started.project_id=?1 AND started.event_type='checkpoint.started'\n"
        "AND started.id NOT IN (SELECT json_extract(done.payload_json,'$.attempt_id') FROM events done "
        "WHERE done.project_id=?1 AND (done.event_type='checkpoint.created' OR "
        "done.event_type='checkpoint.abandoned') AND json_extract(done.payload_json,'$.attempt_id') IS NOT "
        "NULL)\n"
        "ORDER BY started.project_revision,started.id",
        started_save_row().select_list());
    KIV_TRY_ASSIGN(sqlite::Statement logged, c.query(kFromLog, p));
    KIV_TRY_ASSIGN(std::vector<StartedSave> from_log, started_save_row().read_all(logged));
    // Only the ids and their order are compared. Both queries sort by revision and then id, so
    // equal sets give equal text.
    const auto ids = [](const std::vector<StartedSave>& saves) {
      std::vector<std::string> out;
      for (const StartedSave& save : saves) out.push_back(save.id);
      return fmt::format("{}", fmt::join(out, ","));
    };
    if (ids(open) != ids(from_log))
      core::cross_check_failed("open checkpoint attempts",
                               fmt::format("kept [{}], log [{}]", ids(open), ids(from_log)));
  }
  for (const StartedSave& r : open) {
    add(out, "incomplete_checkpoint", "warning", "checkpoint_attempt", r.id,
        fmt::format(
            "Checkpoint save started at revision {} and {} has no completion or abandonment receipt; it "
            "may still be in flight",
            r.revision, r.created_at),
        RuntimeRepair{RepairKind::AbandonCheckpoint, r.id});
  }
  return {};
}

// Checks only sessions that have a pointer; one without is not reported even if it has
// checkpoints. The pointed-to checkpoint is joined by id alone, without the session, so that a
// pointer into another session shows up as such and not as missing.
core::Status check_session_checkpoints(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      // Each session's newest checkpoint is one seek of the checkpoints' index by
      // session; a newer one than the pointer's is a finding.
      c.query(fmt::format(
                  "SELECT {}FROM sessions s LEFT JOIN checkpoints k ON k.id=s.last_checkpoint_id\n"
                  "LEFT JOIN checkpoints l ON l.id=(SELECT n.id FROM checkpoints n WHERE n.session_id=s.id "
                  "ORDER BY n.project_revision DESC,n.created_at DESC,n.id DESC LIMIT 1)\n"
                  "WHERE s.project_id=?1 AND s.last_checkpoint_id IS NOT NULL ORDER BY s.id",
                  checkpoint_pointer_row().select_list()),
              p));
  return each_row(rows, checkpoint_pointer_row(), [&](const CheckpointPointer& r) -> core::Status {
    std::string problem;
    if (!r.k_id)
      problem = "Session last_checkpoint_id points to a missing checkpoint";
    else if (r.k_session == r.id) {
      // The only way through without a finding: the checkpoint exists, belongs to this session and
      // none is newer.
      if (r.newer == 0) return {};
      problem = "Session last_checkpoint_id does not point to its newest checkpoint";
    } else {
      problem = "Session last_checkpoint_id points to another session's checkpoint";
    }
    add(out, "invalid_checkpoint_pointer", "error", "session", r.id, problem + ": " + r.pointer);
    return {};
  });
}

// The WHERE clause keeps just the faulty rows, so each row read becomes a finding. The event must
// be in the artifact's own project; one with the same id elsewhere does not count. Whether
// `source` is null decides between the two messages.
core::Status check_artifact_events(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query(
          fmt::format("SELECT {} FROM artifacts a\n"
                      "LEFT JOIN events e ON e.project_id=a.project_id AND e.id=a.source_event_id\n"
                      "WHERE a.project_id=?1 AND (a.source_event_id IS NULL OR e.id IS NULL) ORDER BY a.id",
                      artifact_event_row().select_list()),
          p));
  return each_row(rows, artifact_event_row(), [&](const ArtifactEvent& r) -> core::Status {
    add(out, "orphan_artifact", "error", "artifact", r.id,
        r.source ? fmt::format(
                       "Artifact metadata references missing source event {}; no artifact file was accessed",
                       *r.source)
                 : std::string("Artifact metadata has no source event; no artifact file was accessed"));
    return {};
  });
}

// For branches that are not current, only active ones are checked, so a closed branch may keep an
// old fork or a missing parent. The current branch must in addition be active, and it alone gets
// the repair that clears it.
core::Status check_branches(sqlite::Connection& c, const std::string& p, uint64_t revision,
                            const OptText& current, Findings& out) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 c.query(fmt::format("SELECT {} FROM branches b\n"
                                     "LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
                                     "parent.id=b.parent_branch_id\n"
                                     "WHERE b.project_id=?1 ORDER BY b.id",
                                     branch_parent_row().select_list()),
                         p));
  bool current_seen = false;
  KIV_TRY(each_row(rows, branch_parent_row(), [&](const BranchParent& r) -> core::Status {
    const bool is_current = current == r.id;
    // Collected over all rows, since a current branch with no row never reaches this function.
    // After the loop, a current id that was not seen is reported as missing.
    current_seen = current_seen || is_current;
    const bool active = records::branch_is(r.status, records::BranchStatus::Active);
    std::vector<std::string> problems;
    if (is_current && !active) problems.push_back("current branch is " + r.status);
    if (active && (r.fork < 0 || static_cast<uint64_t>(r.fork) > revision))
      problems.emplace_back("active branch forks from a future project revision");
    if (active && r.parent_ref && (*r.parent_ref == r.id || !r.parent_id))
      problems.emplace_back("active branch has an invalid parent reference");
    if (!problems.empty())
      add(out, "invalid_branch", "error", "branch", r.id, join(problems),
          is_current ? std::optional(RuntimeRepair{RepairKind::ClearInvalidBranch, r.id}) : std::nullopt);
    return {};
  }));
  if (current && !current_seen)
    add(out, "invalid_branch", "error", "branch", *current,
        "Project current_branch_id points to a missing branch",
        RuntimeRepair{RepairKind::ClearInvalidBranch, *current});
  return {};
}

// Gives each open proposal exactly one finding. `attempts` is an optional function for finding the
// newest application attempt; when it is empty, the store's own lookup is used.
core::Status check_open_proposals(sqlite::Connection& c, const std::string& p,
                                  const NewestProposalAttempt& attempts, Findings& out) {
  // The proposals are read to the end before any attempt is looked up. The inner block closes the
  // statement, so it is not left open while the lookups run their own queries.
  std::vector<std::pair<std::string, std::string>> open;
  {
    using core::mutation::ProposalStatus;
    static const std::string kOpen =
        fmt::format("SELECT {} FROM mutation_proposals WHERE project_id=?1 AND status IN ({}) ORDER BY id",
                    open_proposal_row().select_list(),
                    sqlite::quoted_words({ProposalStatus::Draft, ProposalStatus::Ready,
                                          ProposalStatus::Approved, ProposalStatus::Failed}));
    KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kOpen, p));
    KIV_TRY(each_row(rows, open_proposal_row(), [&](const OpenProposal& r) -> core::Status {
      open.emplace_back(std::move(r.id), std::move(r.status));
      return {};
    }));
  }
  for (const auto& [id, status] : open) {
    std::optional<ProposalAttempt> attempt;
    if (attempts) {
      KIV_TRY_ASSIGN(attempt, attempts(c, p, id));
    } else {
      KIV_TRY_ASSIGN(std::optional<mutation::ApplyAttempt> latest,
                     mutation::latest_proposal_attempt(c, p, id));
      if (latest)
        attempt = ProposalAttempt{.attempt_id = latest->event_id,
                                  .write_plan_id = latest->write_plan.id,
                                  .finished = latest->resolved_by.has_value()};
    }
    // Comes before the status tests, so a failed proposal with an unfinished attempt is reported
    // as "incomplete_mutation" and not as "failed_mutation". The unfinished attempt is the more
    // pressing fact because source files may already be changed.
    if (attempt && !attempt->finished) {
      KIV_TRY_ASSIGN(std::string path, core::mutation::mutation_file_path(attempt->write_plan_id));
      add(out, "incomplete_mutation", "error", "mutation_proposal", id,
          fmt::format(
              "Application {} is unfinished; source bytes may already be written. Inspect proposal show {} "
              "and retained snapshots at {}; use proposal recover with the current revision to resolve it",
              attempt->attempt_id, id, path));
    } else if (status == core::codec::enum_name(core::mutation::ProposalStatus::Failed)) {
      add(out, "failed_mutation", "error", "mutation_proposal", id,
          "Mutation proposal failed; reconciliation reported it without retrying or applying it "
          "automatically");
    } else {
      add(out, "pending_mutation", "warning", "mutation_proposal", id,
          fmt::format("Mutation proposal is {}; it remains pending and was not applied automatically",
                      status));
    }
  }
  return {};
}

// The edges sought with every entity key of the project gathered first: the
// slow twin of the lookup below, run beside it in a cross-checked build.
const std::string& entities_edge_sql() {
  // Names the six tables by hand, apart from kEntityTables. A kind added there must be added here
  // too, or the cross-check will find a difference for edges that use it.
  static const std::string kSelect = fmt::format(
      "WITH entities(kind,key) AS (\n"
      "SELECT 'goal',external_key FROM goals WHERE project_id=?1 AND active=1\n"
      "UNION SELECT 'plan',external_key FROM plans WHERE project_id=?1 AND active=1\n"
      "UNION SELECT 'rule',external_key FROM rules WHERE project_id=?1 AND active=1\n"
      "UNION SELECT 'work_item',external_key FROM work_items WHERE project_id=?1 AND active=1\n"
      "UNION SELECT 'decision',external_key FROM decisions WHERE project_id=?1 AND active=1\n"
      "UNION SELECT 'evidence',external_key FROM evidence WHERE project_id=?1 AND active=1)\n"
      "SELECT {} FROM (SELECT e.*,(SELECT key FROM entities WHERE kind=e.from_kind AND key=e.from_key) AS "
      "origin,(SELECT key FROM entities WHERE kind=e.to_kind AND key=e.to_key) AS target FROM edges e WHERE "
      "e.project_id=?1 AND e.active=1 AND e.required=1) e LEFT JOIN sources s ON s.project_id=e.project_id "
      "AND s.id=e.source_id\n"
      "WHERE s.id IS NULL OR s.active=0 OR e.origin IS NULL OR e.target IS NULL\n"
      "ORDER BY e.id",
      required_edge_row().select_list());
  return kSelect;
}

// Each required edge of an active source whose two ends are active records
// passes; every other is a finding. Each end is sought by its kind and key,
// so the check costs what the edges cost, whatever the project holds.
const std::string& required_edge_sql() {
  // Yields the same columns as the twin above, with `origin` and `target` null for an end that is
  // not active. The final WHERE keeps faulty edges only, and the order by id lets the findings be
  // compared one by one.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM (SELECT e.*,CASE WHEN {} THEN e.from_key END AS origin,CASE WHEN {} THEN e.to_key END "
      "AS target FROM edges e WHERE e.project_id=?1 AND e.active=1 AND e.required=1) e LEFT JOIN sources s "
      "ON s.project_id=e.project_id AND s.id=e.source_id\n"
      "WHERE s.id IS NULL OR s.active=0 OR e.origin IS NULL OR e.target IS NULL\n"
      "ORDER BY e.id",
      required_edge_row().select_list(), active_entity_sql("e.from_kind", "e.from_key"),
      active_entity_sql("e.to_kind", "e.to_key"));
  return kSelect;
}

// The finding of a required edge whose source or one of whose ends is not there.
void add_edge_finding(Findings& out, const RequiredEdge& r) {
  std::vector<std::string> problems;
  // Optional s_active equals 0 only for a source that was found but is inactive; a source that was
  // not found is caught by the empty s_id.
  if (!r.s_id || r.s_active == 0) problems.emplace_back("edge source is missing or inactive");
  if (!r.origin)
    problems.push_back(fmt::format("origin {}:{} is missing or retired", r.from_kind, r.from_key));
  if (!r.target) problems.push_back(fmt::format("target {}:{} is missing or retired", r.to_kind, r.to_key));
  // "missing_dependency" needs a missing target. If work item a depends on b and b is retired,
  // that code is used; if a is retired and b is active, the edge is merely "dangling_edge".
  const bool dependency =
      r.relation == "depends_on" && r.from_kind == "work_item" && r.to_kind == "work_item" && !r.target;
  add(out, dependency ? "missing_dependency" : "dangling_edge", "error", "edge", r.id, join(problems));
}

core::Status check_edges_with(sqlite::Connection& c, const std::string& p, const std::string& select,
                              Findings& out) {
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(select, p));
  return each_row(rows, required_edge_row(), [&](const RequiredEdge& r) -> core::Status {
    add_edge_finding(out, r);
    return {};
  });
}

// Whether the project ?1 has an active record of a kind keyed ?2: the lookup
// active_entity_sql makes, for one end.
const std::string* active_end_sql(std::string_view kind) {
  // Built once, on the first call. The vector is never changed afterwards, so the pointers this
  // function returns stay valid. A kind that is not listed gives nullptr, which the caller treats
  // as not active, matching the ELSE 0 of the SQL form.
  static const auto texts = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, table] : kEntityTables)
      out.emplace_back(name, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE project_id=?1 AND "
                                         "external_key=?2 AND active=1)",
                                         table));
    return out;
  }();
  for (const auto& [name, sql] : texts)
    if (name == kind) return &sql;
  return nullptr;
}

// The ends the edges name, each sought once: an end among the listed work
// items is an active work item, any other is looked up in the store.
class ActiveEnds {
 public:
  // Keeps references to the connection and the project id, and views of the keys inside
  // `work_items`, so all three must outlive this object. Without a list, every end is looked up in
  // the store.
  ActiveEnds(sqlite::Connection& c, const std::string& p,
             const std::vector<projection::ProjectedWorkItem>* work_items)
      : c_(c), p_(p) {
    if (!work_items) return;
    listed_.reserve(work_items->size());
    for (const projection::ProjectedWorkItem& item : *work_items) {
      const std::string_view key = item.record.meta.external_key;
      // The index holds positions in listed_, so a key is appended only when the index took it as
      // new. Appending a duplicate would put the two out of step.
      if (listed_index_.insert(key, [this](uint32_t n) { return listed_[n]; }).second) listed_.push_back(key);
    }
  }

  core::Result<bool> active(std::string_view kind, std::string_view key) {
    const auto listed = [this](uint32_t n) { return listed_[n]; };
    // The list can only confirm an end. A work item that is not in it still goes to the store
    // below, so an incomplete list costs queries but does not change the answer.
    if (kind == "work_item" && listed_index_.find(key, listed) != core::HashIndex::kNone) return true;
    // The zero byte separates kind from key, so that "ab" with "c" and "a" with "bc" do not become
    // the same entry. end_ is a member so that its buffer is reused between calls.
    end_.assign(kind);
    end_ += '\0';
    end_ += key;
    const auto sought = [this](uint32_t n) { return std::string_view(sought_[n]); };
    if (uint32_t n = sought_index_.find(end_, sought); n != core::HashIndex::kNone) return sought_active_[n];
    bool found = false;
    if (const std::string* sql = active_end_sql(kind)) {
      KIV_TRY_ASSIGN(found, c_.query_value<bool>(*sql, p_, std::string(key)));
    }
    // Recorded only after the query succeeded, so a failed lookup is not remembered as inactive.
    // The index, sought_ and sought_active_ must grow together, because one position is used for
    // all of them.
    sought_index_.insert(end_, sought);
    sought_.push_back(end_);
    sought_active_.push_back(found);
    return found;
  }

 private:
  sqlite::Connection& c_;
  const std::string& p_;
  std::vector<std::string_view> listed_;
  core::HashIndex listed_index_;
  std::vector<std::string> sought_;  // kind, a zero byte, key
  std::vector<bool> sought_active_;
  core::HashIndex sought_index_;
  std::string end_;
};

// The findings check_edges_with gives, from the edges a caller read: each
// required edge whose source is not active or one of whose ends is no active record.
core::Status check_shared_edges(sqlite::Connection& c, const std::string& p, const SharedReads& shared,
                                Findings& out) {
  using State = work::ProjectEdges::SourceState;
  // `shared.edges` must not be null here; check_edges tests it. Nothing in the loop asks whether
  // an edge itself is active, as the SQL does with e.active=1, so the two agree only for a list of
  // active edges.
  const work::ProjectEdges& edges = *shared.edges;
  ActiveEnds ends(c, p, shared.work_items);
  std::vector<RequiredEdge> found;
  for (size_t i = 0; i < edges.size(); ++i) {
    const work::ProjectEdges::Row row = edges.row(i);
    if (!row.required) continue;
    KIV_TRY_ASSIGN(const bool origin, ends.active(row.from_kind, row.from_key));
    KIV_TRY_ASSIGN(const bool target, ends.active(row.to_kind, row.to_key));
    if (row.source == State::Active && origin && target) continue;
    found.push_back(RequiredEdge{
        .id = std::string(row.id),
        .from_kind = std::string(row.from_kind),
        .from_key = std::string(row.from_key),
        .relation = std::string(row.relation),
        .to_kind = std::string(row.to_kind),
        .to_key = std::string(row.to_key),
        .s_id = row.source == State::Missing ? OptText() : OptText(std::string(row.source_id)),
        .s_active = row.source == State::Missing ? OptInt() : OptInt(row.source == State::Active ? 1 : 0),
        .origin = origin ? OptText(std::string(row.from_key)) : OptText(),
        .target = target ? OptText(std::string(row.to_key)) : OptText()});
  }
  // Puts the findings in the order of the SQL's ORDER BY e.id, which the cross-check depends on
  // since it compares position by position.
  std::ranges::sort(found, {}, &RequiredEdge::id);
  for (const RequiredEdge& r : found) add_edge_finding(out, r);
  return {};
}

core::Status check_edges(sqlite::Connection& c, const std::string& p, const SharedReads& shared,
                         Findings& out) {
  // Earlier checks have already filled `out`, so the cross-check below compares only what is added
  // from this position on.
  const size_t first = out.size();
  // Without shared edges, or when they are not regular, the SQL does the work.
  if (shared.edges && shared.edges->regular()) {
    KIV_TRY(check_shared_edges(c, p, shared, out));
  } else {
    KIV_TRY(check_edges_with(c, p, required_edge_sql(), out));
  }
  if constexpr (core::kCrossCheck) {
    Findings twin;
    KIV_TRY(check_edges_with(c, p, entities_edge_sql(), twin));
    // The form with four iterators also compares the lengths, so a surplus finding on either side
    // fails the check.
    if (!std::equal(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), twin.begin(), twin.end()))
      core::cross_check_failed("the runtime audit's edges", fmt::format("{} findings, the twin gives {}",
                                                                        out.size() - first, twin.size()));
  }
  return {};
}

int severity_rank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  return 2;
}

}  // namespace

core::Json repair_to_json(const RuntimeRepair& repair) {
  // Indexed by the enum's numeric value, so the order must follow the declaration of RepairKind,
  // and a new kind needs its key at the same position. A claim repair, for example, becomes an
  // object with "kind" and "claim_id".
  static constexpr const char* kIdKeys[] = {"claim_id", "session_id", "attempt_id", "branch_id"};
  core::Json out = core::Json::object();
  out["kind"] = std::string(core::codec::enum_name(repair.kind));
  out[kIdKeys[static_cast<size_t>(repair.kind)]] = repair.id;
  return out;
}

namespace {

core::Result<RuntimeAudit> audit_with(opening::StoreHandle& store, const std::string& project_id, int64_t now,
                                      const NewestProposalAttempt& attempts, const SharedReads& shared) {
  if (now < 0) return core::fail(core::Error::invalid_input("runtime inspection time cannot be negative"));
  sqlite::Connection& c = store.connection;
  // One transaction around all reads lets every check see the same state, so a session and its
  // claim cannot appear at different revisions because of a write in between. It covers only what
  // is read here; shared edges and work items were read by the caller and should come from that
  // same state.
  KIV_TRY_ASSIGN(sqlite::Transaction tx, sqlite::Transaction::begin(c, sqlite::TransactionMode::Deferred));
  static const std::string kSelect =
      fmt::format("SELECT {} FROM projects WHERE id=?1", project_state_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement project, c.query(kSelect, project_id));
  KIV_TRY_ASSIGN(std::optional<ProjectState> state, project_state_row().read_first(project));
  if (!state) return core::fail(core::Error::not_found("project " + project_id));
  RuntimeAudit audit;
  audit.project_id = project_id;
  audit.observed_at = now;
  audit.project_revision = state->project_revision;
  const OptText& current = state->current_branch_id;
  Findings& out = audit.findings;
  KIV_TRY(check_source_freshness(c, project_id, out));
  KIV_TRY_ASSIGN(audit.active_session_count,
                 check_session_bindings(c, project_id, audit.project_revision, out));
  KIV_TRY(check_claims(c, project_id, now, out));
  KIV_TRY(check_unfinished_checkpoint_saves(c, project_id, out));
  KIV_TRY(check_session_checkpoints(c, project_id, out));
  KIV_TRY(check_artifact_events(c, project_id, out));
  KIV_TRY(check_branches(c, project_id, audit.project_revision, current, out));
  KIV_TRY(check_open_proposals(c, project_id, attempts, out));
  KIV_TRY(check_edges(c, project_id, shared, out));
  // Errors come first, then warnings, then the rest, and within each by code, kind and id, so the
  // order does not depend on which check ran first. The views avoid copying strings in each
  // comparison, and findings equal in all four keep the order they were added in.
  std::stable_sort(out.begin(), out.end(), [](const RuntimeFinding& a, const RuntimeFinding& b) {
    return std::tuple(severity_rank(a.severity), std::string_view(a.code), std::string_view(a.object_kind),
                      std::string_view(a.object_id)) <
           std::tuple(severity_rank(b.severity), std::string_view(b.code), std::string_view(b.object_kind),
                      std::string_view(b.object_id));
  });
  KIV_TRY(tx.commit());
  return audit;
}

}  // namespace

core::Result<RuntimeAudit> audit_runtime(opening::StoreHandle& store, const std::string& project_id,
                                         int64_t now, const NewestProposalAttempt& attempts) {
  // Empty shared reads make the edge check use its SQL form.
  return audit_with(store, project_id, now, attempts, SharedReads{});
}

core::Result<RuntimeAudit> audit_runtime(opening::StoreHandle& store, const std::string& project_id,
                                         int64_t now, const SharedReads& shared) {
  // The empty function makes the proposal check use the store's own lookup of the newest attempt.
  return audit_with(store, project_id, now, {}, shared);
}
// True means the branch cannot serve as the current one: it is missing, not active, forks from a
// negative or future revision, names itself as parent or names a parent that does not exist. With
// project_revision 10, an active branch without a parent gives false for fork 10 and true for fork
// 11. These are the conditions under which check_branches offers to clear the current branch, so
// the two should change together.
core::Result<bool> check_current_branch(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& branch_id, uint64_t project_revision) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM branches b LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
      "parent.id=b.parent_branch_id WHERE b.project_id=?1 AND b.id=?2",
      branch_parent_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, branch_id));
  KIV_TRY_ASSIGN(std::optional<BranchParent> branch, branch_parent_row().read_first(row));
  if (!branch) return true;
  if (!records::branch_is(branch->status, records::BranchStatus::Active) || branch->fork < 0 ||
      static_cast<uint64_t>(branch->fork) > project_revision)
    return true;
  return branch->parent_ref && (*branch->parent_ref == branch_id || !branch->parent_id);
}

}  // namespace kiv::store::runtime_state

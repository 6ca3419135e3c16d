#include "store/runtime_state/runtime_audit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/mutation/proposal_transition.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::runtime_state {

namespace {

using Findings = std::vector<RuntimeFinding>;
using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

void add(Findings& out, std::string code, std::string severity, std::string kind, std::string id,
         std::string message, std::optional<RuntimeRepair> repair = std::nullopt) {
  out.push_back(RuntimeFinding{std::move(code), std::move(severity), std::move(kind), std::move(id),
                               std::move(message), std::move(repair)});
}

std::string join(const std::vector<std::string>& problems) {
  return fmt::format("{}", fmt::join(problems, "; "));
}

bool terminal_status(const OptText& status) {
  return status && (*status == "unknown" || *status == "completed" || *status == "cancelled");
}

// Steps every row of a statement through `read`.
template <class Read>
core::Status each_row(sqlite::Statement& rows, Read&& read) {
  while (true) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return {};
    KIV_TRY(read(rows));
  }
}

core::Status check_source_freshness(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 c.query("SELECT id,freshness FROM sources WHERE project_id=?1 AND active=1 AND "
                         "freshness<>'fresh' ORDER BY id",
                         p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string freshness, r.get<std::string>(1));
    const bool unavailable = freshness == "unavailable";
    add(out, unavailable ? "source_unavailable" : "source_stale", unavailable ? "error" : "warning", "source",
        id,
        fmt::format(
            "Active source metadata is {}; Store did not access the source locator or change its state",
            freshness));
    return {};
  });
}

core::Result<uint64_t> check_session_bindings(sqlite::Connection& c, const std::string& p, uint64_t revision,
                                              Findings& out) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 c.query("SELECT s.id,s.work_item_id,s.branch_id,w.id,w.active,w.status,b.id,b.status,"
                         "b.fork_project_revision,b.parent_branch_id,parent.id FROM sessions s\n"
                         "LEFT JOIN work_items w ON w.project_id=s.project_id AND w.id=s.work_item_id\n"
                         "LEFT JOIN branches b ON b.project_id=s.project_id AND b.id=s.branch_id\n"
                         "LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
                         "parent.id=b.parent_branch_id\n"
                         "WHERE s.project_id=?1 AND s.status='active' ORDER BY s.id",
                         p));
  uint64_t count = 0;
  KIV_TRY(each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    ++count;
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(OptText work, r.get<OptText>(1));
    KIV_TRY_ASSIGN(OptText branch, r.get<OptText>(2));
    KIV_TRY_ASSIGN(OptText w_id, r.get<OptText>(3));
    KIV_TRY_ASSIGN(OptInt w_active, r.get<OptInt>(4));
    KIV_TRY_ASSIGN(OptText w_status, r.get<OptText>(5));
    KIV_TRY_ASSIGN(OptText b_id, r.get<OptText>(6));
    KIV_TRY_ASSIGN(OptText b_status, r.get<OptText>(7));
    KIV_TRY_ASSIGN(OptInt fork, r.get<OptInt>(8));
    KIV_TRY_ASSIGN(OptText b_parent, r.get<OptText>(9));
    KIV_TRY_ASSIGN(OptText parent_id, r.get<OptText>(10));
    std::vector<std::string> problems;
    if (work && !w_id) problems.emplace_back("bound work item is missing");
    if (w_active == 0) problems.emplace_back("bound work item is retired");
    if (terminal_status(w_status))
      problems.push_back(fmt::format("bound work item is terminal or unusable ({})", *w_status));
    if (branch && !b_id) problems.emplace_back("bound branch is missing");
    if (b_id && b_status != "active")
      problems.push_back(fmt::format("bound branch is {}", b_status.value_or("")));
    if (b_id && fork && (*fork < 0 || static_cast<uint64_t>(*fork) > revision))
      problems.emplace_back("bound branch forks from a future project revision");
    if (b_parent && (b_parent == branch || !parent_id))
      problems.emplace_back("bound branch has an invalid parent reference");
    RuntimeRepair repair{RepairKind::InterruptSession, id};
    if (problems.empty())
      add(out, "active_session", "info", "session", id,
          "Session is active in the database; process liveness was not inspected, so death cannot be "
          "inferred",
          repair);
    else
      add(out, "orphan_session", "error", "session", id,
          "Active session has inconsistent bindings: " + join(problems), repair);
    return {};
  }));
  return count;
}

core::Status check_claims(sqlite::Connection& c, const std::string& p, int64_t now, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("SELECT c.id,c.work_item_id,c.session_id,c.agent_id,c.branch_id,c.status,c.expires_at,"
              "c.released_at,s.id,s.work_item_id,s.agent_id,s.branch_id,s.status,w.id,w.active,w.status,"
              "b.id,b.status FROM claims c\n"
              "LEFT JOIN sessions s ON s.project_id=c.project_id AND s.id=c.session_id\n"
              "LEFT JOIN work_items w ON w.project_id=c.project_id AND w.id=c.work_item_id\n"
              "LEFT JOIN branches b ON b.project_id=c.project_id AND b.id=c.branch_id\n"
              "WHERE c.project_id=?1 ORDER BY c.id",
              p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string work, r.get<std::string>(1));
    KIV_TRY_ASSIGN(std::string session, r.get<std::string>(2));
    KIV_TRY_ASSIGN(std::string agent, r.get<std::string>(3));
    KIV_TRY_ASSIGN(OptText branch, r.get<OptText>(4));
    KIV_TRY_ASSIGN(std::string status, r.get<std::string>(5));
    KIV_TRY_ASSIGN(OptInt expires_at, r.get<OptInt>(6));
    KIV_TRY_ASSIGN(OptInt released_at, r.get<OptInt>(7));
    KIV_TRY_ASSIGN(OptText s_id, r.get<OptText>(8));
    KIV_TRY_ASSIGN(OptText s_work, r.get<OptText>(9));
    KIV_TRY_ASSIGN(OptText s_agent, r.get<OptText>(10));
    KIV_TRY_ASSIGN(OptText s_branch, r.get<OptText>(11));
    KIV_TRY_ASSIGN(OptText s_status, r.get<OptText>(12));
    KIV_TRY_ASSIGN(OptText w_id, r.get<OptText>(13));
    KIV_TRY_ASSIGN(OptInt w_active, r.get<OptInt>(14));
    KIV_TRY_ASSIGN(OptText w_status, r.get<OptText>(15));
    KIV_TRY_ASSIGN(OptText b_id, r.get<OptText>(16));
    KIV_TRY_ASSIGN(OptText b_status, r.get<OptText>(17));
    const bool active = status == "active";
    if (active && !released_at && expires_at && *expires_at <= now)
      add(out, "expired_claim", "warning", "claim", id,
          fmt::format("Active claim expired at {}; no automatic repair was applied", *expires_at),
          RuntimeRepair{RepairKind::ExpireClaim, id});
    std::vector<std::string> problems;
    if (s_id) {
      if (s_work != work) problems.emplace_back("work item differs from the owning session");
      if (s_agent != agent) problems.emplace_back("agent differs from the owning session");
      if (branch != s_branch) problems.emplace_back("branch differs from the owning session");
      if (active && s_status != "active")
        problems.emplace_back("active claim belongs to a non-active session");
    } else {
      problems.push_back(fmt::format("owning session {} is missing", session));
    }
    if (!w_id) problems.emplace_back("work item is missing");
    if (active && w_active == 0) problems.emplace_back("work item is retired");
    if (active && terminal_status(w_status)) problems.emplace_back("work item is terminal or unusable");
    if (branch && !b_id) problems.emplace_back("branch is missing");
    if (active && b_id && b_status != "active") problems.emplace_back("branch is not active");
    if (active && released_at) problems.emplace_back("active claim has a release timestamp");
    if (!problems.empty())
      add(out, "invalid_claim", "error", "claim", id,
          "Claim has inconsistent bindings or state: " + join(problems));
    return {};
  });
}

core::Status check_unfinished_checkpoint_saves(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("SELECT started.id,started.project_revision,started.created_at FROM events started\n"
              "WHERE started.project_id=?1 AND started.event_type='checkpoint.started'\n"
              // The finished attempt ids are gathered once, not searched again for every attempt.
              "AND started.id NOT IN (SELECT json_extract(done.payload_json,'$.attempt_id') FROM events done "
              "WHERE done.project_id=?1 AND done.event_type IN ('checkpoint.created','checkpoint.abandoned') "
              "AND json_extract(done.payload_json,'$.attempt_id') IS NOT NULL)\n"
              "ORDER BY started.project_revision,started.id",
              p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(uint64_t revision, r.get<uint64_t>(1));
    KIV_TRY_ASSIGN(int64_t created_at, r.get<int64_t>(2));
    add(out, "incomplete_checkpoint", "warning", "checkpoint_attempt", id,
        fmt::format(
            "Checkpoint save started at revision {} and {} has no completion or abandonment receipt; it "
            "may still be in flight",
            revision, created_at),
        RuntimeRepair{RepairKind::AbandonCheckpoint, id});
    return {};
  });
}

core::Status check_session_checkpoints(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      // Each session's newest checkpoint is found in one pass over the checkpoints,
      // which have no index by session; a newer one than the pointer's is a finding.
      c.query("WITH ranked AS (SELECT session_id,project_revision,created_at,id,row_number() OVER "
              "(PARTITION BY session_id ORDER BY project_revision DESC,created_at DESC,id DESC) AS n "
              "FROM checkpoints),\n"
              "newest AS (SELECT session_id,project_revision,created_at,id FROM ranked WHERE n=1)\n"
              "SELECT s.id,s.last_checkpoint_id,k.id,k.session_id,\n"
              "CASE WHEN k.id IS NULL OR l.id IS NULL THEN 0 ELSE "
              "(l.project_revision,l.created_at,l.id)>(k.project_revision,k.created_at,k.id) END\n"
              "FROM sessions s LEFT JOIN checkpoints k ON k.id=s.last_checkpoint_id\n"
              "LEFT JOIN newest l ON l.session_id=s.id\n"
              "WHERE s.project_id=?1 AND s.last_checkpoint_id IS NOT NULL ORDER BY s.id",
              p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string pointer, r.get<std::string>(1));
    KIV_TRY_ASSIGN(OptText k_id, r.get<OptText>(2));
    KIV_TRY_ASSIGN(OptText k_session, r.get<OptText>(3));
    KIV_TRY_ASSIGN(int64_t newer, r.get<int64_t>(4));
    std::string problem;
    if (!k_id)
      problem = "Session last_checkpoint_id points to a missing checkpoint";
    else if (k_session == id) {
      if (newer == 0) return {};
      problem = "Session last_checkpoint_id does not point to its newest checkpoint";
    } else {
      problem = "Session last_checkpoint_id points to another session's checkpoint";
    }
    add(out, "invalid_checkpoint_pointer", "error", "session", id, problem + ": " + pointer);
    return {};
  });
}

core::Status check_artifact_events(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("SELECT a.id,a.source_event_id FROM artifacts a\n"
              "LEFT JOIN events e ON e.project_id=a.project_id AND e.id=a.source_event_id\n"
              "WHERE a.project_id=?1 AND (a.source_event_id IS NULL OR e.id IS NULL) ORDER BY a.id",
              p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(OptText source, r.get<OptText>(1));
    add(out, "orphan_artifact", "error", "artifact", id,
        source ? fmt::format(
                     "Artifact metadata references missing source event {}; no artifact file was accessed",
                     *source)
               : std::string("Artifact metadata has no source event; no artifact file was accessed"));
    return {};
  });
}

core::Status check_branches(sqlite::Connection& c, const std::string& p, uint64_t revision,
                            const OptText& current, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("SELECT b.id,b.status,b.fork_project_revision,b.parent_branch_id,parent.id FROM branches b\n"
              "LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
              "parent.id=b.parent_branch_id\n"
              "WHERE b.project_id=?1 ORDER BY b.id",
              p));
  bool current_seen = false;
  KIV_TRY(each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string status, r.get<std::string>(1));
    KIV_TRY_ASSIGN(int64_t fork, r.get<int64_t>(2));
    KIV_TRY_ASSIGN(OptText parent_ref, r.get<OptText>(3));
    KIV_TRY_ASSIGN(OptText parent_id, r.get<OptText>(4));
    const bool is_current = current == id;
    current_seen = current_seen || is_current;
    const bool active = status == "active";
    std::vector<std::string> problems;
    if (is_current && !active) problems.push_back("current branch is " + status);
    if (active && (fork < 0 || static_cast<uint64_t>(fork) > revision))
      problems.emplace_back("active branch forks from a future project revision");
    if (active && parent_ref && (*parent_ref == id || !parent_id))
      problems.emplace_back("active branch has an invalid parent reference");
    if (!problems.empty())
      add(out, "invalid_branch", "error", "branch", id, join(problems),
          is_current ? std::optional(RuntimeRepair{RepairKind::ClearInvalidBranch, id}) : std::nullopt);
    return {};
  }));
  if (current && !current_seen)
    add(out, "invalid_branch", "error", "branch", *current,
        "Project current_branch_id points to a missing branch",
        RuntimeRepair{RepairKind::ClearInvalidBranch, *current});
  return {};
}

core::Status check_open_proposals(sqlite::Connection& c, const std::string& p,
                                  const NewestProposalAttempt& attempts, Findings& out) {
  std::vector<std::pair<std::string, std::string>> open;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   c.query("SELECT id,status FROM mutation_proposals WHERE project_id=?1 AND "
                           "status IN ('draft','ready','approved','failed') ORDER BY id",
                           p));
    KIV_TRY(each_row(rows, [&](sqlite::Statement& r) -> core::Status {
      KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
      KIV_TRY_ASSIGN(std::string status, r.get<std::string>(1));
      open.emplace_back(std::move(id), std::move(status));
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
    if (attempt && !attempt->finished) {
      KIV_TRY_ASSIGN(std::string path, core::mutation::mutation_file_path(attempt->write_plan_id));
      add(out, "incomplete_mutation", "error", "mutation_proposal", id,
          fmt::format(
              "Application {} is unfinished; source bytes may already be written. Inspect proposal show {} "
              "and retained snapshots at {}; use proposal recover with the current revision to resolve it",
              attempt->attempt_id, id, path));
    } else if (status == "failed") {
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

core::Status check_edges(sqlite::Connection& c, const std::string& p, Findings& out) {
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      c.query("WITH entities(kind,key) AS (\n"
              "SELECT 'goal',external_key FROM goals WHERE project_id=?1 AND active=1\n"
              "UNION SELECT 'plan',external_key FROM plans WHERE project_id=?1 AND active=1\n"
              "UNION SELECT 'rule',external_key FROM rules WHERE project_id=?1 AND active=1\n"
              "UNION SELECT 'work_item',external_key FROM work_items WHERE project_id=?1 AND active=1\n"
              "UNION SELECT 'decision',external_key FROM decisions WHERE project_id=?1 AND active=1\n"
              "UNION SELECT 'evidence',external_key FROM evidence WHERE project_id=?1 AND active=1)\n"
              "SELECT e.id,e.from_kind,e.from_key,e.relation,e.to_kind,e.to_key,s.id,s.active,\n"
              "(SELECT key FROM entities WHERE kind=e.from_kind AND key=e.from_key),\n"
              "(SELECT key FROM entities WHERE kind=e.to_kind AND key=e.to_key)\n"
              "FROM edges e LEFT JOIN sources s ON s.project_id=e.project_id AND s.id=e.source_id\n"
              "WHERE e.project_id=?1 AND e.active=1 AND e.required=1\n"
              "AND (s.id IS NULL OR s.active=0\n"
              "OR NOT EXISTS (SELECT 1 FROM entities WHERE kind=e.from_kind AND key=e.from_key)\n"
              "OR NOT EXISTS (SELECT 1 FROM entities WHERE kind=e.to_kind AND key=e.to_key))\n"
              "ORDER BY e.id",
              p));
  return each_row(rows, [&](sqlite::Statement& r) -> core::Status {
    KIV_TRY_ASSIGN(std::string id, r.get<std::string>(0));
    KIV_TRY_ASSIGN(std::string from_kind, r.get<std::string>(1));
    KIV_TRY_ASSIGN(std::string from_key, r.get<std::string>(2));
    KIV_TRY_ASSIGN(std::string relation, r.get<std::string>(3));
    KIV_TRY_ASSIGN(std::string to_kind, r.get<std::string>(4));
    KIV_TRY_ASSIGN(std::string to_key, r.get<std::string>(5));
    KIV_TRY_ASSIGN(OptText s_id, r.get<OptText>(6));
    KIV_TRY_ASSIGN(OptInt s_active, r.get<OptInt>(7));
    KIV_TRY_ASSIGN(OptText origin, r.get<OptText>(8));
    KIV_TRY_ASSIGN(OptText target, r.get<OptText>(9));
    std::vector<std::string> problems;
    if (!s_id || s_active == 0) problems.emplace_back("edge source is missing or inactive");
    if (!origin) problems.push_back(fmt::format("origin {}:{} is missing or retired", from_kind, from_key));
    if (!target) problems.push_back(fmt::format("target {}:{} is missing or retired", to_kind, to_key));
    const bool dependency =
        relation == "depends_on" && from_kind == "work_item" && to_kind == "work_item" && !target;
    add(out, dependency ? "missing_dependency" : "dangling_edge", "error", "edge", id, join(problems));
    return {};
  });
}

int severity_rank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  return 2;
}

}  // namespace

core::Json repair_to_json(const RuntimeRepair& repair) {
  static constexpr const char* kIdKeys[] = {"claim_id", "session_id", "attempt_id", "branch_id"};
  core::Json out = core::Json::object();
  out["kind"] = std::string(core::codec::enum_name(repair.kind));
  out[kIdKeys[static_cast<size_t>(repair.kind)]] = repair.id;
  return out;
}

core::Result<RuntimeAudit> audit_runtime(opening::StoreHandle& store, const std::string& project_id,
                                         int64_t now, const NewestProposalAttempt& attempts) {
  if (now < 0) return core::fail(core::Error::invalid_input("runtime inspection time cannot be negative"));
  sqlite::Connection& c = store.connection;
  KIV_TRY_ASSIGN(sqlite::Transaction tx, sqlite::Transaction::begin(c, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(sqlite::Statement project,
                 c.query("SELECT project_revision,current_branch_id FROM projects WHERE id=?1", project_id));
  KIV_TRY_ASSIGN(bool found, project.step());
  if (!found) return core::fail(core::Error::not_found("project " + project_id));
  RuntimeAudit audit;
  audit.project_id = project_id;
  audit.observed_at = now;
  KIV_TRY_ASSIGN(audit.project_revision, project.get<uint64_t>(0));
  KIV_TRY_ASSIGN(OptText current, project.get<OptText>(1));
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
  KIV_TRY(check_edges(c, project_id, out));
  std::stable_sort(out.begin(), out.end(), [](const RuntimeFinding& a, const RuntimeFinding& b) {
    return std::tuple(severity_rank(a.severity), std::string_view(a.code), std::string_view(a.object_kind),
                      std::string_view(a.object_id)) <
           std::tuple(severity_rank(b.severity), std::string_view(b.code), std::string_view(b.object_kind),
                      std::string_view(b.object_id));
  });
  KIV_TRY(tx.commit());
  return audit;
}

core::Result<bool> check_current_branch(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& branch_id, uint64_t project_revision) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT b.status,b.fork_project_revision,b.parent_branch_id,parent.id "
                       "FROM branches b LEFT JOIN branches parent ON parent.project_id=b.project_id AND "
                       "parent.id=b.parent_branch_id WHERE b.project_id=?1 AND b.id=?2",
                       project_id, branch_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return true;
  KIV_TRY_ASSIGN(std::string status, row.get<std::string>(0));
  KIV_TRY_ASSIGN(int64_t fork, row.get<int64_t>(1));
  KIV_TRY_ASSIGN(OptText parent_ref, row.get<OptText>(2));
  KIV_TRY_ASSIGN(OptText parent_id, row.get<OptText>(3));
  if (status != "active" || fork < 0 || static_cast<uint64_t>(fork) > project_revision) return true;
  return parent_ref && (*parent_ref == branch_id || !parent_id);
}

}  // namespace kiv::store::runtime_state

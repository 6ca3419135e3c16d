// The store's read-only consistency check of one project's runtime state:
// sessions, claims, checkpoint saves and pointers, artifacts, branches, open
// mutation proposals, source freshness and required edges. It reports what
// looks wrong as findings, each with the one explicit repair that
// reconciliation may apply to it; it never repairs anything itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/connection.hpp"
#include "store/work/project_edges.hpp"

namespace kiv::store::runtime_state {

enum class RepairKind : uint8_t { ExpireClaim, InterruptSession, AbandonCheckpoint, ClearInvalidBranch };

// One repair on one object: a claim, a session, a checkpoint save attempt (the
// id of its "checkpoint.started" event) or the project's current branch.
struct RuntimeRepair {
  RepairKind kind = RepairKind::ExpireClaim;
  std::string id;
  bool operator==(const RuntimeRepair&) const = default;
};

struct RuntimeFinding {
  std::string code;
  std::string severity;  // "error", "warning" or "info"
  std::string object_kind;
  std::string object_id;
  std::string message;
  std::optional<RuntimeRepair> repair;
  bool operator==(const RuntimeFinding&) const = default;
};

struct RuntimeAudit {
  std::string project_id;
  uint64_t project_revision = 0;
  int64_t observed_at = 0;
  uint64_t active_session_count = 0;
  std::vector<RuntimeFinding> findings;  // errors, warnings, then the rest; by code, kind, id
};

// The newest application attempt of a mutation proposal, as the proposal
// store knows it: the id of its "proposal.apply_started" event, the write
// plan it recorded, and whether a finishing event names it.
struct ProposalAttempt {
  std::string attempt_id;
  std::string write_plan_id;
  bool finished = false;
};
using NewestProposalAttempt = std::function<core::Result<std::optional<ProposalAttempt>>(
    sqlite::Connection&, const std::string& project_id, const std::string& proposal_id)>;

// The JSON form of a repair: {"kind": <name>, "<claim|session|attempt|branch>_id": <id>}.
core::Json repair_to_json(const RuntimeRepair& repair);

// What a caller read before the audit in the same read, so that the audit
// checks it rather than reading it again.
struct SharedReads {
  // The project's active edges: the required ones are checked from them.
  const work::ProjectEdges* edges = nullptr;
  // The project's active work items of active sources as list_work_items
  // gives them: an edge's end among them is an active work item, and only the
  // other ends are sought in the store, each once.
  const std::vector<projection::ProjectedWorkItem>* work_items = nullptr;
};

// Reads inside one deferred transaction, so every finding describes the store
// at the reported revision. `attempts` replaces the proposal store's own
// lookup of a proposal's newest application attempt (tests).
core::Result<RuntimeAudit> audit_runtime(opening::StoreHandle& store, const std::string& project_id,
                                         int64_t now, const NewestProposalAttempt& attempts = {});
// The same audit with what `shared` holds taken from it; the same findings.
core::Result<RuntimeAudit> audit_runtime(opening::StoreHandle& store, const std::string& project_id,
                                         int64_t now, const SharedReads& shared);

// True when the branch cannot serve as the project's current branch: missing,
// not active, forked from a future revision, or with a broken parent reference.
core::Result<bool> check_current_branch(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& branch_id, uint64_t project_revision);

}  // namespace kiv::store::runtime_state

namespace kiv::core::codec {
KIV_ENUM(store::runtime_state::RepairKind, "expire_claim", "interrupt_session", "abandon_checkpoint",
         "clear_invalid_branch");
}  // namespace kiv::core::codec

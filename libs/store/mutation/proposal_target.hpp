// The projected record a mutation proposal targets: finding it by id or key,
// reading the exact bound record again, and proving that a proposal's source
// and target still match the binding it was planned against. Reads only; they
// run inside the caller's transaction when there is one.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "core/mutation/mutation_records.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/records/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::mutation {

// One projected target record with its source and the project revision read with it.
struct MutationTargetRow {
  core::Json payload;  // the record's JSON form
  records::Source source;
  uint64_t project_revision = 0;
};

// The active target of `kind` whose id or external key is `reference`.
// InvalidInput for a blank reference or one that names two targets; NotFound
// "source-backed <Kind> mutation target <reference>" when none.
core::Result<MutationTargetRow> resolve_mutation_target(sqlite::Connection& connection,
                                                        const std::string& project_id, core::EntityKind kind,
                                                        const std::string& reference);

// The exact bound target (same id, key and source); SourceConflict when it is
// gone, retired, renamed or moved to another source.
core::Result<MutationTargetRow> load_target_row(sqlite::Connection& connection, const std::string& project_id,
                                                const core::mutation::MutationTarget& target,
                                                const std::string& source_id);

// Checks the request against the proposal's envelope, the source against the
// binding (active, fresh, same fingerprint, revision and configuration) and the
// target against its indexed projection; returns the current target row.
core::Result<MutationTargetRow> verify_proposal_target(sqlite::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& source_id,
                                                       const std::string& base_fingerprint,
                                                       const std::string& mutation_type,
                                                       const core::mutation::MutationPatch& request);

// The projection metadata of a target payload; InvalidInput "target lacks projection metadata: ...".
core::Result<core::ProjectionMeta> require_projection_meta(const core::Json& payload);

// The work item a target is bound to: a work item itself, an evidence record's
// work item, none otherwise.
core::Result<std::optional<std::string>> check_evidence_target(const core::mutation::MutationPatch& request,
                                                               const core::Json& target_payload);

// The work item and session of a new proposal: with a creating session, that
// session must be active and its work item must agree with the target's.
struct ProposalBinding {
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
};
core::Result<ProposalBinding> load_proposal_session(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    std::optional<std::string> work_item_id,
                                                    const std::optional<std::string>& session_id);

// The branch of the proposal's creating session; none without one.
core::Result<std::optional<std::string>> load_bound_session(sqlite::Connection& connection,
                                                            const std::string& project_id,
                                                            const MutationProposal& proposal);

}  // namespace kiv::store::mutation

// The gates a change to a work item passes before the store records it: the
// gate of a proposed mutation (work actions and host edits), the activation of
// a draft, and the check of a completion's bound evidence. Reads only, on the
// caller's connection and inside its transaction; a refusal is returned as the
// caller's error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/mutation_records.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::work_action {

// Whether `request` may change the work item whose projected value is
// `target_value`, acting for `session_id` (a work action needs a live session
// bound to exactly that work; a host edit must have none). Requests that carry
// neither a work action nor a lifecycle host edit pass.
core::Status check_work_action_gate(sqlite::Connection& connection, const std::string& project_id,
                                    uint64_t evaluation_revision,
                                    const core::mutation::MutationPatch& request,
                                    const core::Json& target_value,
                                    const std::optional<std::string>& session_id);

// Whether the draft may become active work: complete enough to act on, free of
// occupancy, ready, and linked to a live, confirmed goal (and, in a standard
// project, to a fresh milestone under a fresh rules source).
core::Status check_draft_activation(sqlite::Connection& connection, const std::string& project_id,
                                    uint64_t evaluation_revision, const core::WorkItem& work);

// One piece a draft still lacks before it may be activated, given through a
// `fields` host save: the work item's member and what to give in it.
struct DraftNeed {
  std::string member;
  std::string detail;
  bool operator==(const DraftNeed&) const = default;
};

// Every piece the draft `work` lacks for activation that its own fields can
// give (acceptance, title, next action, milestone, goal link), all at once and
// in the order the activation gate checks them. Empty when nothing is missing.
core::Result<std::vector<DraftNeed>> draft_activation_needs(sqlite::Connection& connection,
                                                            const std::string& project_id,
                                                            const core::WorkItem& work);

// The next step of a draft with `needs`: the fields change that gives them all,
// then the activation itself.
std::string draft_next_action(const std::string& work_key, const std::vector<DraftNeed>& needs);

// Whether the completion's bound evidence still covers exactly the work item's
// acceptance criteria, is unchanged since binding, belongs to this work, is
// current for the binding's source SHA on `branch_id`, and is not reported
// under a locator another evidence owner already uses.
core::Status check_completion_evidence(sqlite::Connection& connection, const std::string& project_id,
                                       const core::WorkItem& work,
                                       const std::optional<std::string>& branch_id,
                                       const core::completion::CompletionBinding& binding);

// The re-check of a completing application once its write is re-projected:
// the completed work is still ready (its own blocker included) and its
// evidence still sufficient.
core::Status check_completed_work(sqlite::Connection& connection, const std::string& project_id,
                                  uint64_t evaluation_revision, const core::WorkItem& work,
                                  const std::optional<std::string>& branch_id,
                                  const core::completion::CompletionBinding& binding);

}  // namespace kiv::store::work_action

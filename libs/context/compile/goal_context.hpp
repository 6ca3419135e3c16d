// The goals a work context states: read from explicit goal keys, or from the
// project's primary goal sources; the reader of one stored goal payload; and
// the check that a shown goal is trustworthy (declared, current, not a draft or
// an intake placeholder).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"

namespace kiv::context::compile {

// Where a context's goals came from.
inline constexpr std::string_view kGoalsFromExplicitKeys = "explicit_goal_keys";
inline constexpr std::string_view kGoalsFromPrimarySources = "project_primary_goal_sources";
inline constexpr std::string_view kGoalsFromWorkstreamReferences = "workstream_goal_references";

// The completeness issues the goal context raises (field "goal_context_complete").
inline constexpr std::string_view kGoalContextField = "goal_context_complete";
inline constexpr std::string_view kGoalContextMissing = "goal_context_missing";
inline constexpr std::string_view kGoalContextMissingReason =
    "No current primary project goal was found. Run kiv intake inspect --json; reuse goal material or add "
    "goals to the primary YAML ledger, link work with goal/goals, and recheck. Keep uncertain intent draft "
    "rather than inventing a goal";
inline constexpr std::string_view kGoalNotFound = "goal_not_found";
inline constexpr std::string_view kGoalNotFoundReason = "Explicit goal has no current source projection";
inline constexpr std::string_view kGoalStateIncomplete = "goal_state_incomplete";
inline constexpr std::string_view kGoalStateIncompleteReason =
    "Goal title/status must be declared and its source current; drafts and intake placeholders do not "
    "establish business intent. Run kiv intake inspect --json and record source-backed goal confirmation "
    "before business execution";

// A goal with the registered source whose ledger holds it.
struct ContextGoal {
  core::Goal goal;
  store::records::Source source;
};

// The context's goals without a workstream boundary, sorted by external key
// (stable). With `goal_keys`: the active goal of each distinct key (a missing
// key is skipped; it becomes a goal_not_found issue); a key held by several
// sources gives the goal of the lowest source id, then goal id. Without keys:
// every goal of the primary "ledger"/"goal" sources among `active_sources`,
// in their order, except closed ones (done, retired, canceled, cancelled,
// archived, completed; ASCII case ignored, no trimming).
core::Result<std::vector<ContextGoal>> read_context_goals(
    store::opening::StoreHandle& store, const std::string& project_id,
    const std::vector<store::records::Source>& active_sources, const std::vector<std::string>& goal_keys);

// True when the path (with backslashes already turned into slashes) lies
// under a runtime intake folder.
bool is_runtime_intake_path(std::string_view path);

// A shown goal is incomplete when its source is not fresh, its status or title
// is blank, its status is a draft word, or it is the intake baseline placeholder.
bool goal_state_incomplete(const ContextGoal& goal);

}  // namespace kiv::context::compile

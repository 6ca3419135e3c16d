// Ledger detection: turning a project directory without a manifest into a
// reviewable intake draft. It combines the well-known authority locations,
// well-known document names anywhere in the project, the goals of an existing
// YAML ledger and the conventional root documents, and where no authoritative
// goal or ledger source exists it proposes intake documents to create: a goal
// document and a work ledger with an intake task and one task per plan
// section. A folder that may hold decision records and is not proposed is
// named among the observations, with the road that adds it. It reads files
// and starts `git`; it writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "runtime/onboarding/intake_draft.hpp"
#include "source/locator/git.hpp"

namespace kiv::runtime::onboarding {

inline constexpr std::string_view kIntakeGoalPath = ".kiv/intake/GOALS.md";
inline constexpr std::string_view kIntakeLedgerPath = ".kiv/intake/work-ledger.yaml";
// The key prefix of the generated goal document, so that its goal is "GOALS#intake-goal" wherever
// the project lies.
inline constexpr std::string_view kIntakeGoalKeyPrefix = "GOALS";
inline constexpr std::string_view kIntakeGoalKey = "GOALS#intake-goal";
// At most this many sections of one plan document become tasks.
inline constexpr size_t kMaxPlanTasks = 100;
inline constexpr uint64_t kYamlLedgerGoalsReadCap = 4194304;

// The generated goal document: "active" with the goal text when `goal` holds
// more than white space, otherwise "draft" with the placeholder text; the
// provenance tells whether a goal was given at all.
std::string intake_goal_document(const std::optional<std::string>& goal);

// The intake draft of the canonical project root. The files whose content
// the secret screen refused go to `findings` when given; a ledger or plan
// document among them is not read (its goals and sections are left out).
// Errors: the inventory's, InvalidInput "invalid YAML ledger document" for a
// primary YAML ledger that does not parse, the source readers' errors for a
// ledger or plan document that cannot be loaded (a credential finding in a
// file the walk does not list among them), InvalidInput with the YAML
// writer's message.
core::Result<IntakeDraft> detect_ledgers(const std::filesystem::path& root,
                                         const std::optional<std::string>& goal,
                                         const source::locator::GitOptions& git = {},
                                         std::vector<ContentFinding>* findings = nullptr);

}  // namespace kiv::runtime::onboarding

// The selection rules the status, doctor and session views apply to the
// records they print. Keys are compared byte for byte: a view shows exactly
// what was asked for, never a near match.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"

namespace kiv::core::status {

// What a status summary was asked about; each part left empty selects every item.
struct WorkSelection {
  std::vector<std::string> work_keys;  // empty: any key
  // The work keys the selected goal yields; none when no goal was selected
  // (a selected goal that yields no key selects nothing).
  std::optional<std::set<std::string, std::less<>>> goal_work_keys;
  std::optional<std::string> milestone;  // an item without a milestone never matches one
  // The project root against which an item's milestone written as a path
  // below it ("PLAN.md#phase-one") names the plan keyed by its file's URL.
  std::optional<std::string> milestone_root;
};

// True when the item passes all three parts of the selection.
bool selects_work(const WorkSelection& selection, const WorkItem& item);

// The object key that every view keeps, whatever was selected.
inline constexpr std::string_view kProjectEntryKey = "project";

// A status summary entry stays when its key is `project`, one of the
// selected keys, or the single selected key.
bool keeps_summary_entry(std::string_view key, const std::set<std::string, std::less<>>& selected,
                         const std::optional<std::string>& single_selected);

// A status action report entry stays when its key is `project` or belongs to
// either of the report's two selected key sets (any sets that look keys up by
// a view).
template <class First, class Second>
bool keeps_action_entry(std::string_view key, const First& first, const Second& second) {
  return key == kProjectEntryKey || first.contains(key) || second.contains(key);
}

// The doctor's verdict: clean exactly when no finding has a severity other
// than "info"; no finding at all is clean.
template <std::ranges::input_range Findings, class SeverityOf = std::identity>
bool diagnosis_clean(const Findings& findings, SeverityOf severity_of = {}) {
  return std::ranges::all_of(findings, [&severity_of](const auto& finding) {
    return std::string_view(std::invoke(severity_of, finding)) == "info";
  });
}

// How many sessions have the state exactly "active".
template <std::ranges::input_range Sessions, class StateOf = std::identity>
size_t count_active_sessions(const Sessions& sessions, StateOf state_of = {}) {
  return static_cast<size_t>(std::ranges::count_if(sessions, [&state_of](const auto& session) {
    return std::string_view(std::invoke(state_of, session)) == "active";
  }));
}

}  // namespace kiv::core::status

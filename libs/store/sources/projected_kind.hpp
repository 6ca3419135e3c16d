// The kinds of records a source projects, in the order every source
// transition visits them, with their tables.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kiv::store::sources {

enum class ProjectedKind : uint8_t { Goal, Plan, Rule, WorkItem, Decision, Evidence };

inline constexpr std::array<ProjectedKind, 6> kProjectedKinds = {
    ProjectedKind::Goal,     ProjectedKind::Plan,     ProjectedKind::Rule,
    ProjectedKind::WorkItem, ProjectedKind::Decision, ProjectedKind::Evidence};

constexpr std::string_view kind_table(ProjectedKind kind) {
  constexpr std::array<std::string_view, 6> kTables = {"goals",      "plans",     "rules",
                                                       "work_items", "decisions", "evidence"};
  return kTables[static_cast<size_t>(kind)];
}

constexpr std::string_view kind_name(ProjectedKind kind) {
  constexpr std::array<std::string_view, 6> kNames = {"goal",      "plan",     "rule",
                                                      "work_item", "decision", "evidence"};
  return kNames[static_cast<size_t>(kind)];
}

}  // namespace kiv::store::sources

// What a rule of unknown applicability needs for the comparison to decide it. Each reason a repair can follow
// keeps its own text first and names the repair after it: the work item and path entry that leave a path
// scope's context unknown, the tags a tag scope is compared with, the agent an agent scope needs, and, for a
// rule without severity or scope, the heading attributes the rules reader takes (a path scope only while
// every open work item lists file paths, which is all a path scope is compared with). The work context
// compiler and the status views read the rules through these alike, so each names a gap in the same words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/request/context_request.hpp"
#include "core/catalog.hpp"
#include "core/query/scope_paths.hpp"

namespace kiv::context::rules {

inline constexpr std::string_view kPathContextUnknown = "path context is unknown";
inline constexpr std::string_view kTagContextUnknown = "tag context is unknown";
inline constexpr std::string_view kAgentContextUnknown = "agent context is unknown";
inline constexpr std::string_view kRuleScopeUnknown = "rule scope is unknown";
inline constexpr std::string_view kRuleSeverityUnknown = "rule severity is unknown";

// A rule that blocks a complete answer while its applicability is unknown: hard, or without severity.
bool may_be_hard(const core::Rule& rule);

// Open work: not archived, neither completed nor cancelled.
bool is_open_work(const core::WorkItem& item);
// Whether a path scope can be compared with the work item's own paths: it lists some, each a file path.
bool lists_file_paths(const core::WorkItem& item);

// The paths a work item's rules are compared with: the request's when given (even empty), else the work
// item's own when it lists any; none when there are none or an entry is no file path. `origin` is "caller",
// "work_source" or "unknown_broad_scope". Where the paths are none for a list of patterns or folders, `reach`
// holds that list compiled (core::query::path_reach), for the path scopes it can never meet.
struct RulePaths {
  std::optional<std::vector<std::string>> paths;
  std::string_view origin;
  std::vector<core::query::PathScope> reach;
};
RulePaths rule_paths(const std::vector<std::string>* own,
                     const std::optional<std::vector<std::string>>& requested);

// The scope rules are judged against for a work item (none: no work item), as compile_rule_context builds it.
request::WorkScope rule_scope(const std::optional<std::string>& project_key, const core::WorkItem* work,
                              const std::optional<std::vector<std::string>>& requested_paths,
                              const std::optional<std::vector<std::string>>& requested_tags,
                              const std::optional<std::string>& agent_id);

// The repairs that follow the reasons, each empty where the reason stays as it is.
struct RuleRepairs {
  std::string paths;
  std::string tags;
  std::string agent;
  std::string scope;  // the caller's, from unscoped_rule_repair, when some rule lacks a scope
};
// The repairs for a work item's rules (none: no work item) judged with this request.
RuleRepairs work_rule_repairs(const core::WorkItem* work,
                              const std::optional<std::vector<std::string>>& requested_paths,
                              const std::optional<std::vector<std::string>>& requested_tags);
// The scope forms a rule without one can take: a path scope only while no open work item leaves it unknown,
// else naming the first of those that do (`open_without_file_paths`, their keys in order).
std::string unscoped_rule_repair(const std::vector<std::string>& open_without_file_paths);
// The keys, in order, of the open work items a path scope cannot be compared with; `work_of` gives each
// entry's work item.
template <class Items, class WorkOf>
std::vector<std::string> open_work_without_file_paths(const Items& items, WorkOf work_of) {
  std::vector<std::string> keys;
  for (const auto& entry : items) {
    const core::WorkItem& item = work_of(entry);
    if (is_open_work(item) && !lists_file_paths(item)) keys.push_back(item.meta.external_key);
  }
  std::ranges::sort(keys);
  return keys;
}

// Whether one of the reasons is that the rule has no scope, for which unscoped_rule_repair is read.
bool lacks_scope(const std::vector<std::string>& reasons);
// Each reason a repair follows becomes "<reason>; <repair>"; the reasons stay sorted and distinct.
void add_repairs(std::vector<std::string>& reasons, const RuleRepairs& repairs);

}  // namespace kiv::context::rules

#include "context/rules/rule_repairs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "context/rules/rule_context.hpp"
#include "core/text.hpp"

namespace kiv::context::rules {
namespace {

constexpr std::string_view kSeverityRepair =
    "end the rule's heading with {severity=hard}, {severity=soft} or {severity=info}, beside any other "
    "attributes in those braces";
constexpr std::string_view kComparedWithFiles = "a rule's path scope is compared only with file paths";

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Why the paths a work item's rules are compared with are none, and what the comparison takes instead.
std::string paths_repair(const core::WorkItem* work,
                         const std::optional<std::vector<std::string>>& requested) {
  if (requested) {
    const auto unknown = core::query::first_unknown_path(*requested);
    if (!unknown) return {};
    return fmt::format("the requested paths entry {} {}, and {}: request the files the work changes",
                       core::text::debug_quoted(unknown->entry), unknown->what, kComparedWithFiles);
  }
  if (work == nullptr) return {};
  const std::string& key = work->meta.external_key;
  const auto unknown = core::query::first_unknown_path(work->paths);
  if (!work->paths.empty() && !unknown) return {};
  const std::string whose = unknown ? fmt::format("work item {}'s paths entry {} {}", key,
                                                  core::text::debug_quoted(unknown->entry), unknown->what)
                                    : fmt::format("work item {} lists no paths", key);
  return fmt::format("{}, and {}: list the files {} changes in its paths", whose, kComparedWithFiles, key);
}

}  // namespace

bool may_be_hard(const core::Rule& rule) {
  return !rule.severity || *rule.severity == core::Severity::Hard;
}

bool is_open_work(const core::WorkItem& item) {
  return !item.archived && item.status != core::WorkStatus::Completed &&
         item.status != core::WorkStatus::Cancelled;
}

bool lists_file_paths(const core::WorkItem& item) {
  return !item.paths.empty() && !core::query::first_unknown_path(item.paths);
}

RulePaths rule_paths(const std::vector<std::string>* own,
                     const std::optional<std::vector<std::string>>& requested) {
  std::optional<std::vector<std::string>> raw;
  std::string_view origin = kPathsFromWorkSource;
  if (requested) {
    raw = requested;
    origin = kPathsFromCaller;
  } else if (own != nullptr && !own->empty()) {
    raw = *own;
  }
  RulePaths out{core::query::parse_relative_paths(raw), origin, {}};
  if (raw && !out.paths) {
    out.origin = kPathsUnknownBroadScope;
    out.reach = core::query::path_reach(raw);
  }
  return out;
}

request::WorkScope rule_scope(const std::optional<std::string>& project_key, const core::WorkItem* work,
                              const std::optional<std::vector<std::string>>& requested_paths,
                              const std::optional<std::vector<std::string>>& requested_tags,
                              const std::optional<std::string>& agent_id) {
  std::optional<std::vector<std::string>> tags;
  if (work) {
    if (requested_tags || !work->tags.empty()) {
      std::vector<std::string> all = work->tags;
      if (requested_tags) all.insert(all.end(), requested_tags->begin(), requested_tags->end());
      tags = sorted_unique(std::move(all));
    }
  } else if (requested_tags) {
    tags = sorted_unique(*requested_tags);
  }
  return request::WorkScope{project_key, rule_paths(work ? &work->paths : nullptr, requested_paths).paths,
                            std::move(tags), work ? std::optional(work->meta.external_key) : std::nullopt,
                            agent_id};
}

RuleRepairs work_rule_repairs(const core::WorkItem* work,
                              const std::optional<std::vector<std::string>>& requested_paths,
                              const std::optional<std::vector<std::string>>& requested_tags) {
  RuleRepairs out;
  out.paths = paths_repair(work, requested_paths);
  if (work != nullptr && work->tags.empty() && !requested_tags)
    out.tags = fmt::format(
        "work item {0} has no tags, and a rule's tag scope is compared only with the work item's tags: list "
        "the tags of {0} (a tag scope governs it when one of them is the scope's value)",
        work->meta.external_key);
  out.agent =
      "the context names no agent: compile it in the agent's session, or name the agent it is compiled for";
  return out;
}

std::string unscoped_rule_repair(const std::vector<std::string>& open_without_file_paths) {
  if (open_without_file_paths.empty())
    return "end the rule's heading with {scope=project value=*} (every work item), {scope=work_item "
           "value=KEY} (one work item) or {scope=path value=GLOB} (the files it governs), beside any other "
           "attributes in those braces";
  return fmt::format(
      "end the rule's heading with {{scope=project value=*}} (every work item) or {{scope=work_item "
      "value=KEY}} (one work item), beside any other attributes in those braces (not scope=path: {}, which "
      "work item{} {} {} not list)",
      kComparedWithFiles, open_without_file_paths.size() == 1 ? "" : "s",
      core::text::first_names(open_without_file_paths, 3),
      open_without_file_paths.size() == 1 ? "does" : "do");
}

bool lacks_scope(const std::vector<std::string>& reasons) {
  return std::ranges::find(reasons, kRuleScopeUnknown) != reasons.end();
}

void add_repairs(std::vector<std::string>& reasons, const RuleRepairs& repairs) {
  bool changed = false;
  for (std::string& reason : reasons) {
    std::string_view repair;
    if (reason == kPathContextUnknown)
      repair = repairs.paths;
    else if (reason == kTagContextUnknown)
      repair = repairs.tags;
    else if (reason == kAgentContextUnknown)
      repair = repairs.agent;
    else if (reason == kRuleScopeUnknown)
      repair = repairs.scope;
    else if (reason == kRuleSeverityUnknown)
      repair = kSeverityRepair;
    if (repair.empty()) continue;
    reason = fmt::format("{}; {}", reason, repair);
    changed = true;
  }
  if (changed) std::ranges::sort(reasons);
}

}  // namespace kiv::context::rules

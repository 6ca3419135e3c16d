// Project-relative paths, path scopes (globs over those paths), literal path
// lists, and whether a project rule applies to a given context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/glob.hpp"

namespace kiv::core::query {

enum class RuleApplicability : uint8_t { Applicable, NotApplicable, Unknown };

struct AssessedRule {
  Rule rule;
  std::vector<std::string> reasons;  // sorted, without repeats
  RuleApplicability applicability = RuleApplicability::Unknown;
};

}  // namespace kiv::core::query

namespace kiv::core::query {

// Non-empty, no leading '/', no '\' or ':', and no ".." segment. Empty and "."
// segments and a trailing '/' are allowed.
bool is_project_relative_path(std::string_view path);

// True when some path matches the scope (a glob; a trailing '/' covers
// everything below). On a fault, the error text the caller reports.
std::expected<bool, std::string> path_scope_matches(std::string_view scope,
                                                    const std::vector<std::string>& paths);

// A path scope compiled once, for a caller that compares it with many path lists: matches gives what
// path_scope_matches gives for the scope it was compiled from.
class PathScope {
 public:
  static PathScope compile(std::string_view scope);
  std::expected<bool, std::string> matches(const std::vector<std::string>& paths) const;
  // Whether some path can lie in this scope and in `other` both (glob::Pattern::meets): false only when
  // none can; true, as "cannot tell", while either is at fault.
  bool meets(const PathScope& other) const;

 private:
  std::optional<glob::Pattern> pattern_;
  std::string fault_;  // while there is no pattern
};

// What a rule is matched against; an absent member is unknown, not empty.
struct RuleScopeContext {
  std::optional<std::string> project_key;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> work_item_key;
  std::optional<std::string> agent_id;
  // Where `paths` is unknown for a list that names patterns or folders ("src/api/**"): its entries
  // compiled (path_reach), so that a path scope none of them can meet is no scope of this context.
  // Empty when there is no such list or an entry cannot be compared at all.
  std::vector<PathScope> path_reach;
};

// The entries of a path list compiled as scopes, for RuleScopeContext::path_reach; empty when there are
// none or one is blank or not a project-relative path.
std::vector<PathScope> path_reach(const std::optional<std::vector<std::string>>& entries);

// An entry of a path list that names no file of the project, with what it is instead.
struct UnknownPath {
  std::string entry;
  std::string_view what;  // "is blank", "names a folder", "is a pattern", "is not a project-relative path"
};

// The first entry that parse_relative_paths refuses; none when every entry is a file path.
std::optional<UnknownPath> first_unknown_path(const std::vector<std::string>& paths);

// Sorted, distinct literal paths; absent when there is no list or any entry is
// blank, ends with '/', holds a glob character, or is not project-relative.
std::optional<std::vector<std::string>> parse_relative_paths(
    const std::optional<std::vector<std::string>>& paths);
// What parse_relative_paths gives for a list in which first_unknown_path found nothing: the
// same paths sorted, each once.
std::vector<std::string> sorted_file_paths(std::vector<std::string> paths);

// A rule's verdict and reasons in a context, without the copy of the rule that AssessedRule holds.
struct RuleVerdict {
  std::vector<std::string> reasons;  // sorted, without repeats
  RuleApplicability applicability = RuleApplicability::Unknown;
};
// `path_scope`: the rule's own path scope compiled, when the caller judges it in many contexts.
RuleVerdict judge_rule(const Rule& rule, SourceFreshness source_freshness, const RuleScopeContext& context,
                       const PathScope* path_scope = nullptr);

AssessedRule assess_rule_applicability(const Rule& rule, SourceFreshness source_freshness,
                                       const RuleScopeContext& context);

}  // namespace kiv::core::query

namespace kiv::core::codec {

KIV_ENUM(query::RuleApplicability, "applicable", "not_applicable", "unknown");

}  // namespace kiv::core::codec

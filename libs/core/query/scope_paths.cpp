/*
 * Decides whether a rule applies to a context, and supplies the path handling this rests on. A
 * path scope is checked for form, normalized and compiled to a glob; a fault found on the way is
 * stored and comes out later as error text, not as a failed compile. Rule judging turns such text,
 * like any context that is not known, into a reason and an unknown verdict, so that a rule is
 * ruled out only on evidence. Literal file lists take a stricter route that refuses folders and
 * patterns.
 */
#include "core/query/scope_paths.hpp"

#include <algorithm>
#include <utility>

#include "core/glob.hpp"
#include "core/text.hpp"

namespace kiv::core::query {

namespace {

// PathScope::matches compares the stored fault with this text to tell a malformed scope from a
// glob that did not compile, so both places must keep using the one constant.
constexpr std::string_view kPathFormError =
    "path scope and context must use project-relative forward-slash paths";

// Drops empty and "." segments.
std::string normalize(std::string_view path) {
  std::string out;
  size_t start = 0;
  // Using <= gives the empty piece after a trailing '/' its own pass, and the step to end + 1 then
  // ends the loop. "./src//a/" splits into ".", "src", "", "a" and "", which leaves "src/a".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  return out;
}

// Whether normalize leaves `path` as it is, so that a match need not copy it.
bool is_normalized(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == ".") return false;
    start = end + 1;
  }
  return true;
}

std::string_view freshness_display(SourceFreshness f) {
  switch (f) {
    case SourceFreshness::Fresh:
      return "Fresh";
    case SourceFreshness::Stale:
      return "Stale";
    case SourceFreshness::Unavailable:
      return "Unavailable";
  }
  return "Unavailable";
}

}  // namespace

bool is_project_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // A ':' is refused anywhere in the path, not only after a drive letter.
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Only a whole ".." segment is refused: "..a/b" passes, while "a/../b" fails even though it
    // stays inside the project.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

PathScope PathScope::compile(std::string_view scope) {
  PathScope out;
  if (!is_project_relative_path(scope)) {
    out.fault_ = std::string(kPathFormError);
    return out;
  }
  std::string pattern = normalize(scope);
  if (scope.back() == '/') pattern += pattern.empty() ? "**" : "/**";
  auto compiled = glob::Pattern::compile(pattern);
  if (!compiled)
    out.fault_ = "invalid path scope: " + compiled.error();
  else
    out.pattern_ = std::move(*compiled);
  return out;
}

std::expected<bool, std::string> PathScope::matches(const std::vector<std::string>& paths) const {
  // Faults are reported in a fixed order: a malformed scope, then a malformed path, then a glob
  // that did not compile. "src/[ab" against "/etc/passwd" therefore gives the path form error.
  if (!pattern_ && fault_ == kPathFormError) return std::unexpected(fault_);
  // The whole list is checked before any matching, so a bad entry is an error even when an earlier
  // path would have matched.
  for (const auto& p : paths)
    if (!is_project_relative_path(p)) return std::unexpected(std::string(kPathFormError));
  if (!pattern_) return std::unexpected(fault_);
  for (const auto& p : paths)
    if (is_normalized(p) ? pattern_->matches(p) : pattern_->matches(normalize(p))) return true;
  return false;
}

bool PathScope::meets(const PathScope& other) const {
  // judge_rule takes false as proof that a rule does not apply, so a scope that cannot be compared
  // must answer true.
  if (!pattern_ || !other.pattern_) return true;
  return pattern_->meets(*other.pattern_);
}

std::expected<bool, std::string> path_scope_matches(std::string_view scope,
                                                    const std::vector<std::string>& paths) {
  return PathScope::compile(scope).matches(paths);
}

std::vector<PathScope> path_reach(const std::optional<std::vector<std::string>>& entries) {
  std::vector<PathScope> reach;
  // One unusable entry empties the whole result. Dropping just that entry would let judge_rule
  // rule out a scope by looking at only part of the list.
  if (!entries || std::ranges::any_of(*entries, [](const std::string& entry) {
        return text::is_blank(entry) || !is_project_relative_path(entry);
      }))
    return reach;
  reach.reserve(entries->size());
  for (const std::string& entry : *entries) reach.push_back(PathScope::compile(entry));
  return reach;
}

std::optional<UnknownPath> first_unknown_path(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // The blank test comes first because back() needs a non-empty string. The order also picks the
    // wording: "/etc/" is reported as a folder, not as a path outside the project.
    if (text::is_blank(p)) return UnknownPath{p, "is blank"};
    if (p.back() == '/') return UnknownPath{p, "names a folder"};
    if (p.find_first_of("*?[]{}") != std::string::npos) return UnknownPath{p, "is a pattern"};
    // These paths later reach the file system: nothing absolute or climbing out of the project.
    if (!is_project_relative_path(p)) return UnknownPath{p, "is not a project-relative path"};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_relative_paths(
    const std::optional<std::vector<std::string>>& paths) {
  if (!paths || first_unknown_path(*paths)) return std::nullopt;
  return sorted_file_paths(*paths);
}

std::vector<std::string> sorted_file_paths(std::vector<std::string> paths) {
  // Sorting brings equal paths together, which std::unique needs. Paths are compared as text, so
  // "a/b" and "a//b" both stay.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

RuleVerdict judge_rule(const Rule& rule, SourceFreshness source_freshness, const RuleScopeContext& context,
                       const PathScope* path_scope) {
  // Starts from the rule's unresolved entries, so one of them is enough to keep a matching rule
  // from being Applicable.
  RuleVerdict result{rule.unresolved, RuleApplicability::Unknown};
  std::optional<bool> matched;
  std::optional<std::string> scope_reason;
  auto unknown_context = [&](std::string_view what) {
    scope_reason = std::string(what) + " context is unknown";
  };

  if (!rule.scope) {
    scope_reason = "rule scope is unknown";
  } else if (text::is_blank(rule.scope->value)) {
    scope_reason = "rule scope value is empty";
  } else {
    const std::string& value = rule.scope->value;
    // Each case must set either matched or scope_reason, since matched is dereferenced below
    // whenever there is no reason. A new scope kind needs a case that does the same.
    switch (rule.scope->type) {
      case ScopeKind::Project:
        if (value == "*")
          matched = true;
        else if (!context.project_key)
          unknown_context("project");
        else
          matched = *context.project_key == value;
        break;
      case ScopeKind::Path:
        if (!context.paths) {
          // No file the work changes lies in a scope that none of its path patterns can meet.
          const auto meets = [&](const PathScope& scope) {
            return std::ranges::any_of(context.path_reach,
                                       [&](const PathScope& entry) { return entry.meets(scope); });
          };
          // any_of over an empty reach is false, so without the emptiness test a context with no
          // usable entries would rule out every path scope.
          if (!context.path_reach.empty() &&
              !(path_scope ? meets(*path_scope) : meets(PathScope::compile(value))))
            matched = false;
          else
            unknown_context("path");
        } else {
          auto m =
              path_scope ? path_scope->matches(*context.paths) : path_scope_matches(value, *context.paths);
          if (m)
            matched = *m;
          else
            scope_reason = m.error();
        }
        break;
      case ScopeKind::Tag:
        if (!context.tags)
          unknown_context("tag");
        else
          matched = std::find(context.tags->begin(), context.tags->end(), value) != context.tags->end();
        break;
      case ScopeKind::WorkItem:
        if (!context.work_item_key)
          unknown_context("work item");
        else
          matched = *context.work_item_key == value;
        break;
      case ScopeKind::Agent:
        if (!context.agent_id)
          unknown_context("agent");
        else
          matched = *context.agent_id == value;
        break;
    }
  }

  auto& reasons = result.reasons;
  // A missing severity blocks Applicable but not NotApplicable, which depends on freshness alone:
  // a fresh rule for an absent tag is NotApplicable and still carries this reason.
  if (!rule.severity) reasons.emplace_back("rule severity is unknown");
  bool fresh = source_freshness == SourceFreshness::Fresh;
  if (!fresh) reasons.push_back("rule source is " + std::string(freshness_display(source_freshness)));

  if (scope_reason) {
    reasons.push_back(*scope_reason);
    result.applicability = RuleApplicability::Unknown;
  } else if (*matched) {
    result.applicability = reasons.empty() ? RuleApplicability::Applicable : RuleApplicability::Unknown;
  } else {
    result.applicability = fresh ? RuleApplicability::NotApplicable : RuleApplicability::Unknown;
  }
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  return result;
}

AssessedRule assess_rule_applicability(const Rule& rule, SourceFreshness source_freshness,
                                       const RuleScopeContext& context) {
  RuleVerdict verdict = judge_rule(rule, source_freshness, context);
  return AssessedRule{rule, std::move(verdict.reasons), verdict.applicability};
}

}  // namespace kiv::core::query

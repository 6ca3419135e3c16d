/*
 * Decides by text alone, without touching the disk, which paths and names may take part in the
 * exchange. The boolean tests hold the rules, and the check functions call them first and work out
 * the fitting message only after a refusal. Paths are judged segment by segment, names as one
 * segment.
 */
#include "workspace/path_rules/path_rules.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"

namespace kiv::workspace::path_rules {

namespace {

// Compares the whole segment, so .gitignore remains allowed.
bool is_private_segment(std::string_view segment) {
  return segment == ".git" || segment == ".kiv";
}

// With `slash` set, '/' is forbidden too, as a name must be a single component.
bool has_forbidden_byte(std::string_view text, bool slash) {
  for (char c : text)
    if (c == '\\' || c == ':' || c == '\0' || (slash && c == '/')) return true;
  return false;
}

// Empty segments are visited as well: "a//b" gives "a", "" and "b", and "notes/" ends with an
// empty one. is_workspace_path relies on this to refuse doubled and trailing slashes.
template <class Visit>
void for_each_segment(std::string_view path, Visit visit) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    visit(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

bool names_private_segment(std::string_view path) {
  bool found = false;
  for_each_segment(path, [&](std::string_view segment) { found = found || is_private_segment(segment); });
  return found;
}

}  // namespace

// Quotes text as a JSON string, so control characters in a refused path appear escaped in the
// message.
std::string quoted(std::string_view text) {
  std::string out;
  core::json::append_quoted(out, text);
  return out;
}

bool is_workspace_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || has_forbidden_byte(path, false)) return false;
  bool valid = true;
  for_each_segment(path, [&](std::string_view segment) {
    if (segment.empty() || segment == "." || segment == ".." || is_private_segment(segment)) valid = false;
  });
  return valid;
}

core::Status check_workspace_path(std::string_view path) {
  if (is_workspace_path(path)) return {};
  // The private names come first: "../.git" breaks two rules and is reported as naming a Git
  // history.
  if (names_private_segment(path))
    return core::fail(core::Error::rule_violation(fmt::format(
        "workspace path {} names a Git history or KIV runtime that never leaves a machine", quoted(path))));
  return core::fail(core::Error::rule_violation(
      fmt::format("workspace path {} is not a project-relative path inside the project root", quoted(path))));
}

bool is_workspace_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && !is_private_segment(name) &&
         !has_forbidden_byte(name, true);
}

core::Status check_workspace_name(std::string_view name) {
  if (is_workspace_name(name)) return {};
  if (is_private_segment(name))
    return core::fail(core::Error::rule_violation(fmt::format(
        "workspace name {} names a Git history or KIV runtime that never leaves a machine", quoted(name))));
  return core::fail(core::Error::rule_violation(
      fmt::format("workspace name {} is not a single path component", quoted(name))));
}

bool track_covers(const std::vector<std::string>& track, std::string_view path) {
  for (const std::string& entry : track) {
    if (path == entry) return true;
    // The slash test keeps matches on folder borders. The entry "notes" covers "notes/a.md" but
    // not "notes2/a.md", where position 5 holds '2'. The size test comes first so that this
    // position exists.
    if (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/') return true;
  }
  return false;
}

}  // namespace kiv::workspace::path_rules

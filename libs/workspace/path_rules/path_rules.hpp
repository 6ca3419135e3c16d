// The two rules that keep every name the exchange writes inside the project
// and away from a Git history or KIV's own runtime: the path rule (project
// paths, store keys, index paths) and the name rule (hosts, hand-off names,
// `pushed_by`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::workspace::path_rules {

// Non-empty, no leading "/", no "\", ":" or NUL, "/"-separated segments none
// of which is empty, ".", "..", ".git" or ".kiv".
bool is_workspace_path(std::string_view path);
core::Status check_workspace_path(std::string_view path);
// Non-empty, no "/", "\", ":" or NUL, not ".", "..", ".git" or ".kiv".
bool is_workspace_name(std::string_view name);
core::Status check_workspace_name(std::string_view name);

// The text in double quotes with quotes, backslashes and control characters
// escaped, as messages show paths and names.
std::string quoted(std::string_view text);

// True when `path` is a `track` entry or lies below one.
bool track_covers(const std::vector<std::string>& track, std::string_view path);

}  // namespace kiv::workspace::path_rules

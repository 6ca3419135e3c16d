// Names that bind the system to Git and to its own work branches.
//
// A work branch name may begin with '-' and a Git ref may hold spaces, ".."
// or "@{": such texts are only ever passed to git as separate argv entries,
// after "--" or as an option's value, never through a shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::core {

// Observation that ties a branch (or a branch closure) to a Git commit.
struct GitRefBinding {
  std::string requested_ref;
  std::optional<std::string> resolved_ref;
  std::string commit_sha;
  std::string repository_root;
  int64_t observed_at = 0;
  bool operator==(const GitRefBinding&) const = default;
};

namespace git {
Status validate_ref_name(std::string_view ref);
Status validate_git_ref_binding(const GitRefBinding& binding);
// 40 or 64 hex digits, either case.
bool is_full_commit_sha(std::string_view sha);
}  // namespace git

namespace branch {
Status validate_branch_name(std::string_view name);
}  // namespace branch

// On this platform an absolute path begins with '/'.
bool is_absolute_path(std::string_view path);

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_RECORD(GitRefBinding);

}  // namespace kiv::core::codec

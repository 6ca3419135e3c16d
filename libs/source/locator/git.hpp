// Running `git` for source snapshots. The child runs `git -C <root>` with the
// variables that would make it use another repository removed (an inherited
// GIT_DIR from a hook must not redirect the indexer), GIT_OPTIONAL_LOCKS=0 so a
// read never takes the index lock, empty standard input, its output captured
// up to a cap, and a time limit after which it is killed with everything it
// started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace kiv::source::locator {

struct GitOptions {
  std::string program = "git";
  std::chrono::milliseconds timeout{30000};
  // Output beyond this ends the run; the result then holds cap + 1 bytes.
  size_t output_cap = size_t{1} << 20;
};

// The repository-selecting variables removed from git's environment.
const std::vector<std::string>& git_repository_variables();

// Standard output of `git -C <root> <args...>`. Errors (SourceUnavailable):
// "Git: <system error text>" (cannot start), "Git: timed out after 30 s", or
// git's trimmed standard error on a non-zero exit.
core::Result<std::string> run_git(const std::filesystem::path& project_root,
                                  const std::vector<std::string>& args, const GitOptions& options = {});

}  // namespace kiv::source::locator

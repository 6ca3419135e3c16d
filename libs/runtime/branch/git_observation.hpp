// Observing the project's Git repository for work branches: binding a branch
// to the commit a ref names, and verifying the merge evidence of a closure
// (Git ancestry between two refs, or a merge report file with a known
// SHA-256). Only read-only `git` commands run, and the report is only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch/branch_close.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "platform/process.hpp"
#include "store/branch/branch_records.hpp"

namespace kiv::runtime::branch {

inline constexpr size_t kGitOutputCap = 65536;
inline constexpr uint64_t kMergeReportCap = 1048576;

// How `git` is found and how long one run may take; a run past the limit is
// ended with everything it started.
struct GitRunner {
  std::string program = "git";
  std::chrono::seconds timeout{30};
};

// A `git` run, prepared and not started: the program, "--no-optional-locks",
// "-C", the directory, then `args`; the repository-selecting variables
// removed from its environment.
struct GitCommand {
  std::vector<std::string> argv;
  platform::SpawnOptions spawn;
  platform::CaptureLimits limits;
};
GitCommand run_git(const std::filesystem::path& directory, const std::vector<std::string>& args,
                   const GitRunner& runner = {});

// Runs the command to its end. Io when it cannot start or runs out of time
// ("Git: timed out after 30 s"); any exit code is returned, not judged.
core::Result<platform::CapturedRun> execute_git(const GitCommand& command);

// The commit `ref` names, its full symbolic name when it has one, and the
// repository's top-level folder, observed now. The ref is read twice around
// the name and must not move.
core::Result<core::GitRefBinding> observe_git_ref(const std::filesystem::path& project_root,
                                                  std::string_view ref, const GitRunner& runner = {});

// What the claimed merge evidence is observed to be.
core::Result<store::branch::BranchMergeObservation> verify_merge_closure(
    const std::filesystem::path& canonical_root, const core::branch::BranchMergeInput& evidence,
    const GitRunner& runner = {});

// Whether two verifications observed the same merge; observation times and the
// requested ref texts do not count.
bool same_merge_observation(const std::optional<store::branch::BranchMergeObservation>& a,
                            const std::optional<store::branch::BranchMergeObservation>& b);

}  // namespace kiv::runtime::branch

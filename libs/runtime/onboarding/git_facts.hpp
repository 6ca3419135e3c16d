// What Git says about a project at intake: the checked-out commit and the
// changed tracked files, stored as observed text and never interpreted. Git is
// optional: a missing program, a directory outside any repository, a failure
// or a run past its time limit leaves the fact null, and nothing fails.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "source/locator/git.hpp"

namespace kiv::runtime::onboarding {

inline constexpr std::string_view kGitFactsMeaning =
    "Observed Git state only; implementation and business acceptance have not been inferred.";

// The trimmed standard output of `git <args>` in the root, or nothing. Git runs
// as the source layer runs it (the repository-selecting variables removed,
// optional locks off, a time limit), so an inherited GIT_DIR cannot make the
// facts describe another repository and a status never takes the index lock.
std::optional<std::string> run_git(const std::filesystem::path& root, const std::array<std::string, 3>& args,
                                   const source::locator::GitOptions& options = {});

// {head, meaning, tracked_changes}: `git rev-parse --verify HEAD` and
// `git status --porcelain=v1 --untracked-files=no`, each null when absent.
core::Json git_facts(const std::filesystem::path& root, const source::locator::GitOptions& options = {});

}  // namespace kiv::runtime::onboarding

// The owned intake source files: the documents `init` writes under
// `.kiv/intake/` for the project to edit as its own goals, plan, rules and
// work ledger. They live under `.kiv` but are sources like any other, so the
// source writers take them while every other runtime file stays refused.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kiv::source::manifest {

inline constexpr std::string_view kOwnedIntakeFiles[] = {
    ".kiv/intake/GOALS.md", ".kiv/intake/PLAN.md", ".kiv/intake/RULES.md", ".kiv/intake/work-ledger.yaml"};

// Whether `relative` (a path relative to the project root, `/`-separated and
// normalised) is one of the owned intake source files.
inline bool is_owned_intake_file(std::string_view relative) {
  return std::ranges::find(kOwnedIntakeFiles, relative) != std::end(kOwnedIntakeFiles);
}

}  // namespace kiv::source::manifest

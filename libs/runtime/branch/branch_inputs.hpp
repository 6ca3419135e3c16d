// What the branch commands that change a branch are asked: the records both
// programs read their arguments into, one member per option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record.hpp"

namespace kiv::runtime::branch {

// `branch create`.
struct BranchCreateArgs {
  std::string name;
  std::optional<std::string> parent;  // selector; none: the project's current branch
  std::optional<std::string> git_ref;
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  bool operator==(const BranchCreateArgs&) const = default;
};

// `branch list`: one page; the store refuses a status other than "active",
// "merged" or "abandoned" and a limit outside 1..1000.
struct BranchListArgs {
  std::optional<std::string> status;
  uint64_t offset = 0;
  uint64_t limit = 50;
  bool operator==(const BranchListArgs&) const = default;
};

// `branch close`: the branch, the close input file and the target.
struct BranchCloseArgs {
  std::string reference;
  std::string input;
  std::string into = "main";
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  bool operator==(const BranchCloseArgs&) const = default;
};

// `branch switch`.
struct BranchSwitchArgs {
  std::string reference;
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  bool operator==(const BranchSwitchArgs&) const = default;
};

}  // namespace kiv::runtime::branch

namespace kiv::core::codec {
KIV_RECORD(runtime::branch::BranchCreateArgs);
KIV_RECORD(runtime::branch::BranchListArgs);
KIV_RECORD(runtime::branch::BranchCloseArgs);
KIV_RECORD(runtime::branch::BranchSwitchArgs);
}  // namespace kiv::core::codec

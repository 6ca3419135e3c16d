// What the branch commands that change a branch are asked: the records both
// programs read their arguments into, one member per option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "context/delta/work_delta.hpp"
#include "core/codec/record_declaration.hpp"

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

struct BranchShowArgs {
  std::optional<std::string> reference;  // absent: the current branch
  bool close_plan = false;
  bool operator==(const BranchShowArgs&) const = default;
};

struct BranchDeltaArgs {
  std::string reference;
  std::optional<std::string> work;
  std::optional<std::string> session;  // a ULID, upper case
  std::optional<std::string> agent;
  uint64_t event_limit = kiv::context::delta::kDefaultEventLimit;
  uint64_t entity_limit = kiv::context::delta::kDefaultEntityLimit;
  bool operator==(const BranchDeltaArgs&) const = default;
};

}  // namespace kiv::runtime::branch

namespace kiv::core::codec {
KIV_RECORD(runtime::branch::BranchCreateArgs);
KIV_RECORD(runtime::branch::BranchListArgs);
KIV_RECORD(runtime::branch::BranchCloseArgs);
KIV_RECORD(runtime::branch::BranchSwitchArgs);
KIV_RECORD(runtime::branch::BranchShowArgs);
KIV_RECORD(runtime::branch::BranchDeltaArgs);
}  // namespace kiv::core::codec

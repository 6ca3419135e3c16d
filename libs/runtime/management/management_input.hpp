// What `work assess` and `work manage` are asked: the records that the
// command line reads its options into and a tool call its arguments, one
// member per option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::management {

// The largest management request file a recording reads.
inline constexpr uint64_t kMaxManageInputBytes = 65536;

struct AssessInput {
  std::string work;                   // the work item's key
  std::optional<std::string> branch;  // a branch's name or id; none: the current branch
  bool operator==(const AssessInput&) const = default;
};

struct ManageInput {
  std::string input;  // the file holding a ManageWorkRequest
  bool operator==(const ManageInput&) const = default;
};

}  // namespace kiv::runtime::management

namespace kiv::core::codec {
KIV_RECORD(runtime::management::AssessInput);
KIV_RECORD(runtime::management::ManageInput);
}  // namespace kiv::core::codec

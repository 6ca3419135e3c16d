// What `status` and `ready` are asked: the records both programs read their
// arguments into (the command line through its grammar, a tool call from its
// arguments), one member per option. The tools publish the members in their
// layout's order, less the paging and the read of the recorded state, which
// only the command line gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::runtime::status {

inline constexpr uint64_t kDefaultPageSize = 20;
inline constexpr uint64_t kMaxPageSize = 100;
inline constexpr uint64_t kMinReadyLimit = 1;
inline constexpr uint64_t kDefaultReadyLimit = 10;
inline constexpr uint64_t kMaxReadyLimit = 100;

struct StatusInput {
  std::optional<std::string> queue;  // all, current, ready, waiting or blocked
  uint64_t offset = 0;
  uint16_t page_size = kDefaultPageSize;
  std::string view = "action";  // action, full or summary
  std::vector<std::string> work;
  std::optional<std::string> goal;
  std::optional<std::string> milestone;
  std::optional<std::string> branch;
  bool cached = false;
  std::optional<std::string> source_sha;
  bool operator==(const StatusInput&) const = default;
};

struct ReadyInput {
  uint64_t limit = kDefaultReadyLimit;
  std::optional<std::string> branch;
  bool cached = false;
  bool operator==(const ReadyInput&) const = default;
};

// InvalidInput ready_limit_rule() for a limit outside its range; both
// programs check it before they read anything.
core::Status check_ready_limit(const ReadyInput& input);
// "ready limit must be 1..100".
std::string ready_limit_rule();

}  // namespace kiv::runtime::status

namespace kiv::core::codec {
KIV_RECORD(runtime::status::StatusInput);
KIV_RECORD(runtime::status::ReadyInput);
}  // namespace kiv::core::codec

// The text block that describes a managed execution inside a compiled or
// bootstrap context, ending in a line that tells the agent what it may and
// may not conclude from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::core::execution {

enum class ExecutionState : uint8_t { Registered, Starting, Running, Succeeded, Failed };

// The fields of a managed execution (the store's record) that the block shows.
struct ExecutionView {
  std::string id;
  std::string session_id;
  std::optional<std::string> branch_id;
  uint64_t revision = 0;
  std::string operation_key;  // of its intent
  std::string purpose;        // of its intent
  ExecutionState state = ExecutionState::Registered;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
  std::optional<std::string> receipt_path;
};

}  // namespace kiv::core::execution

namespace kiv::core::codec {
KIV_ENUM(execution::ExecutionState, "registered", "starting", "running", "succeeded", "failed");
}  // namespace kiv::core::codec

namespace kiv::core::execution {

// Four lines, each ending in a line break, then the guidance line:
//   Execution: <id> | operation: "<key>" | purpose: "<purpose>"
//   Origin session: <session> | branch: <branch ULID or main> | revision: <n>
//   Recorded state: "<state>" | started: 5 | finished: none | exit: none | signal: none
//   Logs: <stdout>; <stderr> | receipt: <receipt or none>
Result<std::string> execution_status_guidance(const execution::ExecutionView& execution);

}  // namespace kiv::core::execution

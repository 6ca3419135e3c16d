// The argument record of the transition tool, one field per argument in the
// order of its array form, and the runtime's record the manage tool reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/completion/completion_records.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "runtime/management/observations.hpp"

namespace kiv::mcp::args {

struct TransitionArgs {
  std::string work;
  core::WorkAction action = core::WorkAction::Progress;
  std::string session;  // ULID
  uint64_t expected_revision = 0;
  std::string reason;
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> blocker;
  std::optional<core::completion::CompletionInput> completion;
  bool operator==(const TransitionArgs&) const = default;
};

// The runtime's own record, read by the same rules.
using ManageWorkRequest = runtime::management::ManageWorkRequest;

}  // namespace kiv::mcp::args

namespace kiv::core::codec {
KIV_RECORD(mcp::args::TransitionArgs);
}  // namespace kiv::core::codec

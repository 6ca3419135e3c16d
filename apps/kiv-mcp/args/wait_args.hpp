// The argument records of the wait tools, one field per argument in the
// order of their array form, and the reading of the compaction observation.
// The compaction's inspect and defer tools read their operations' records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/compaction/compaction_guidance.hpp"

namespace kiv::mcp::args {

struct Wait {
  std::string session;  // ULID
  uint64_t expected_revision = 0;
  std::string question;
  std::string context_hash;
  std::string digest;
  std::string next_action;
  std::vector<std::string> open_loops;  // empty when absent
  bool operator==(const Wait&) const = default;
};

struct Reply {
  std::string wait;  // ULID
  uint64_t expected_revision = 0;
  std::string reply;  // the reply, or the cancellation reason
  bool cancel = false;
  bool operator==(const Reply&) const = default;
};

// The runtime's own observation request, read as every tool reads its
// arguments (any mismatch the one schema error): a `policy` left out is the
// default threshold, an explicit null is refused.
core::Result<runtime::compaction::ObserveCompactionRequest> read_observe_arguments(
    const core::Json& arguments);

}  // namespace kiv::mcp::args

namespace kiv::core::codec {
KIV_RECORD(mcp::args::Wait);
KIV_RECORD(mcp::args::Reply);
}  // namespace kiv::core::codec

// The argument records of the session tools, one field per argument in the
// order of their array form, and the mapping of those whose operation both
// programs run onto the record that operation takes (the tools publish other
// member names and accept other shapes than the command line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "runtime/session/resume_input.hpp"
#include "runtime/session/session_args.hpp"
#include "store/sessions/session_payload_values.hpp"

namespace kiv::mcp::lifecycle {

// `action` is any text here; the tool admits "acquire" and "release" only.
struct Claim {
  std::string session;  // ULID
  uint64_t expected_revision = 0;
  std::string action;
  std::optional<std::string> claim;  // ULID
  std::optional<uint64_t> ttl_ms;
  bool operator==(const Claim&) const = default;
};

}  // namespace kiv::mcp::lifecycle

namespace kiv::core::codec {
KIV_RECORD(mcp::lifecycle::Claim);
}  // namespace kiv::core::codec

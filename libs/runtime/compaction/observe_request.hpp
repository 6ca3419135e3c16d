// Reading the document with which a host reports a completed native compaction
// of an agent's context: the session, the project revision the caller last
// saw, the host's observation and, optionally, the policy under which it is
// assessed. Both programs read it the same way.
#pragma once

#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "runtime/compaction/compaction_guidance.hpp"

namespace kiv::runtime::compaction {

// The largest observation document a host may hand in.
inline constexpr uint64_t kMaxObserveInputBytes = 65536;

// One JSON object (members in any order, each at most once, no others) or one
// array (session, expected revision, observation, then optionally the
// policy), and nothing after it but white space. The failure keeps the
// reader's own detail.
core::Result<ObserveCompactionRequest> read_observe_compaction_request(std::string_view document);

// The same reading of a value already parsed (the MCP server's tool arguments).
core::Result<ObserveCompactionRequest> read_observe_compaction_value(const core::Json& value);

// The same reading as the compaction command reports it: every failure is the
// one InvalidInput that names what the document must hold.
core::Result<ObserveCompactionRequest> compaction_request_from_input(std::string_view document);

}  // namespace kiv::runtime::compaction

namespace kiv::core::codec {
KIV_RECORD(runtime::compaction::ObserveCompactionRequest);
}  // namespace kiv::core::codec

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

struct Resume {
  std::string session;  // ULID of the predecessor
  std::string conversation;
  std::string agent;
  std::string provider;
  std::string model;
  uint64_t expected_revision = 0;
  store::sessions::ResumeClaimMode claim = store::sessions::ResumeClaimMode::Inherit;
  std::optional<uint64_t> ttl_ms;
  std::optional<uint64_t> budget;
  std::optional<std::string> source_sha;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> goals;
  bool operator==(const Resume&) const = default;
};

// `action` is any text here; the tool admits "acquire" and "release" only.
struct Claim {
  std::string session;  // ULID
  uint64_t expected_revision = 0;
  std::string action;
  std::optional<std::string> claim;  // ULID
  std::optional<uint64_t> ttl_ms;
  bool operator==(const Claim&) const = default;
};

// The session, already resolved from a conversation, is the selection.
runtime::session::ResumeInput resume_input(const Resume& a);

}  // namespace kiv::mcp::lifecycle

namespace kiv::core::codec {
KIV_RECORD(mcp::lifecycle::Resume);
KIV_RECORD(mcp::lifecycle::Claim);
}  // namespace kiv::core::codec

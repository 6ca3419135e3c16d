// Who made an edit that arrived through an agent host: the host, the subject
// acting within it and how the edit came about. Carried by host edit bindings
// and by ordinary completions, so it lives beside the shared ledger records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::core {

enum class HostEditOrigin : uint8_t { Human, AiAccepted, DelegatedAgent };

struct HostActor {
  std::string host;
  std::string subject;
  HostEditOrigin origin = HostEditOrigin::Human;
  bool operator==(const HostActor&) const = default;
};

}  // namespace kiv::core

namespace kiv::core::codec {

KIV_ENUM(core::HostEditOrigin, "human", "ai_accepted", "delegated_agent");

KIV_RECORD(core::HostActor);

}  // namespace kiv::core::codec

namespace kiv::core {

// Both identifiers non-blank without control characters, together at most 255
// bytes so a receipt keeps them within its 256-byte actor limit.
Status validate_host_actor(const HostActor& actor);

}  // namespace kiv::core

// The argument record of the session claim tool, whose operation only a
// tool runs, one field per argument in the order of its array form. The
// other session tools read the records their operations run on in both
// programs (runtime/session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::mcp::lifecycle {

// The refusals of a claim call's action, which the tool and its published schema give alike.
inline constexpr std::string_view kReleaseRequiresClaim = "release requires claim";
inline constexpr std::string_view kClaimActionRule =
    "claim action requires acquire with optional ttl_ms, or release with claim";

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

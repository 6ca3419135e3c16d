// The argument records of the four change tools. A `Change` is the runtime's
// reviewed change, tagged by `kind`. Unlike the other tools' records these
// keep `request_id`: it names the change's receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "runtime/reviewed_change/change_records.hpp"

namespace kiv::mcp::changes {

using runtime::reviewed_change::Change;

// The bytes of a change's request id, which names its receipt, and of its reason.
inline constexpr size_t kMaxRequestIdBytes = 256;
inline constexpr size_t kMaxReasonBytes = 4096;

struct Preview {
  std::string request_id;
  std::string reason;
  Change change;
  bool operator==(const Preview&) const = default;
};

struct Apply {
  std::string request_id;
  std::string reason;
  Change change;
  uint64_t expected_revision = 0;
  std::string expected_preview;
  bool operator==(const Apply&) const = default;
};

struct Status {
  std::string request_id;
  std::string kind;
  bool operator==(const Status&) const = default;
};

struct Recover {
  std::string request_id;
  std::string kind;
  uint64_t expected_revision = 0;
  bool operator==(const Recover&) const = default;
};

}  // namespace kiv::mcp::changes

namespace kiv::core::codec {
KIV_RECORD(mcp::changes::Preview);
KIV_RECORD(mcp::changes::Apply);
KIV_RECORD(mcp::changes::Status);
KIV_RECORD(mcp::changes::Recover);
}  // namespace kiv::core::codec

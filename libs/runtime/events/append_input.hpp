// What a caller asks to append one event of its own: the record that the
// command line reads its options into and a tool call its arguments, one
// member per option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/event_payload/importance.hpp"

namespace kiv::runtime::events {

// The largest payload file an append reads.
inline constexpr uint64_t kMaxPayloadFileBytes = 1048576;

struct AppendEventInput {
  std::optional<std::string> work;     // a work item's key
  std::optional<std::string> session;  // ULID
  std::optional<std::string> branch;   // a branch's name or id
  std::string event_type;
  std::string importance{core::event_payload::kDefaultImportance};
  std::string summary;
  std::optional<std::string> payload;  // a JSON file, relative to the project root
  uint64_t expected_revision = 0;
  bool operator==(const AppendEventInput&) const = default;
};

}  // namespace kiv::runtime::events

namespace kiv::core::codec {
KIV_RECORD(runtime::events::AppendEventInput);
}  // namespace kiv::core::codec

// What a caller asks to append one event of its own: the record that the
// command line reads its options into and the event append tool its
// arguments, in the tool's order. The tool gives the payload itself; the
// command line names a file that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/event_payload/importance.hpp"
#include "core/json/value.hpp"

namespace kiv::runtime::events {

// The largest payload file an append reads.
inline constexpr uint64_t kMaxPayloadFileBytes = 1048576;

struct AppendEventInput {
  uint64_t expected_revision = 0;
  std::optional<std::string> work;     // a work item's key
  std::optional<std::string> session;  // ULID
  std::optional<std::string> branch;   // a branch's name or id
  std::string event_type;
  std::optional<std::string> importance;  // none: the default importance, which the command line gives
  std::string summary;
  std::optional<core::Json> payload;        // the payload itself; null reads as none
  std::optional<std::string> payload_file;  // a JSON file, relative to the project root
  bool operator==(const AppendEventInput&) const = default;
};

}  // namespace kiv::runtime::events

namespace kiv::core::codec {
KIV_RECORD(runtime::events::AppendEventInput);
}  // namespace kiv::core::codec

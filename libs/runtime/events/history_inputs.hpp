// What `event show`, `event history` and `source history` are asked: one
// member per option of the command line. Event and source history page
// through the log by the same window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::events {

inline constexpr uint64_t kDefaultPayloadBytes = 65536;
inline constexpr uint64_t kDefaultHistoryLimit = 20;

struct HistoryWindow {
  uint64_t after_revision = 0;
  std::optional<uint64_t> through_revision;
  std::optional<std::string> cursor;  // the preceding page's next_cursor JSON, verbatim
  uint64_t limit = kDefaultHistoryLimit;
};

struct EventShowArgs {
  std::string id;  // ULID
  bool full = false;
  uint64_t max_bytes = kDefaultPayloadBytes;
};

struct EventHistoryArgs {
  std::optional<std::string> work;
  std::optional<std::string> session;  // ULID
  std::optional<std::string> source;
  std::optional<std::string> event_type;
  std::optional<std::string> importance;
  std::optional<std::string> branch;  // ULID
  bool main = false;
  HistoryWindow window;
};

struct SourceHistoryArgs {
  std::string reference;
  HistoryWindow window;
};

}  // namespace kiv::runtime::events

namespace kiv::core::codec {
KIV_RECORD(runtime::events::HistoryWindow);
KIV_RECORD(runtime::events::EventShowArgs);
KIV_RECORD(runtime::events::EventHistoryArgs);
KIV_RECORD(runtime::events::SourceHistoryArgs);
}  // namespace kiv::core::codec

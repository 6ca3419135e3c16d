// The argument records of `kiv_workstream`: the request with its selectors
// and the options each action reads from its `args`. The bound cursors inside
// the options are the store's own (store/scoped_read/visible_reads.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/scoped_read/visible_reads.hpp"

namespace kiv::mcp::workstreams {

// The catalogue, search and event pages: 1..kMaxPageLimit entries.
inline constexpr uint64_t kDefaultPageLimit = 10;
inline constexpr uint64_t kMaxPageLimit = 100;

struct Request {
  uint32_t protocol_version = 0;
  std::string action;
  std::optional<std::string> workstream;  // ULID text
  std::optional<std::string> work;        // work item id or external key
  std::optional<std::string> session;     // ULID text
  core::Json args = core::Json::object();
  bool operator==(const Request&) const = default;
};

struct ContextOptions {
  std::optional<uint64_t> budget;
  std::optional<std::string> intent;
  std::optional<std::string> checkpoint;  // ULID text
  std::optional<uint64_t> after_revision;
  bool operator==(const ContextOptions&) const = default;
};

struct CatalogOptions {
  store::catalog::CatalogKind kind = store::catalog::CatalogKind::Goal;
  store::catalog::CatalogScope state = store::catalog::CatalogScope::Active;
  std::optional<store::scoped_read::ScopedCatalogCursor> cursor;
  uint64_t limit = kDefaultPageLimit;
  bool operator==(const CatalogOptions&) const = default;
};

struct ObjectOptions {
  std::string kind;
  std::string reference;
  bool operator==(const ObjectOptions&) const = default;
};

struct EventOptions {
  uint64_t after_revision = 0;
  std::optional<store::scoped_read::ScopedEventCursor> cursor;
  std::optional<uint64_t> limit;
  bool operator==(const EventOptions&) const = default;
};

}  // namespace kiv::mcp::workstreams

namespace kiv::core::codec {
KIV_RECORD(mcp::workstreams::Request);
KIV_RECORD(mcp::workstreams::ContextOptions);
KIV_RECORD(mcp::workstreams::CatalogOptions);
KIV_RECORD(mcp::workstreams::ObjectOptions);
KIV_RECORD(mcp::workstreams::EventOptions);
}  // namespace kiv::core::codec

// A registered source as the store reads it from its `sources` row, and the
// snapshot of that row that source events carry before and after a change.
#pragma once

#include <cstdint>
#include <string>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

// A registered source: the `sources` columns in table order, less `active`.
struct Source {
  std::string id;          // ULID
  std::string project_id;  // ULID
  std::string domain;
  std::string role;
  std::string locator;
  std::string format;
  std::string adapter;
  uint64_t revision = 0;
  std::string fingerprint;
  core::SourceFreshness freshness = core::SourceFreshness::Stale;
  core::Json config;  // from config_json
  bool operator==(const Source&) const = default;
};

// The eleven source columns, in the order of the `sources` table; every reader
// of `sources` rows selects them first.
const sqlite::RowLayout<Source>& source_row();

// A source row as a source event records it: every column but `project_id`
// and `config_json`, with `active`.
struct SourceState {
  std::string id;  // ULID
  std::string domain;
  std::string role;
  std::string locator;
  std::string format;
  std::string adapter;
  uint64_t revision = 0;
  std::string fingerprint;  // empty before the first projection
  core::SourceFreshness freshness = core::SourceFreshness::Stale;
  bool active = false;
  bool operator==(const SourceState&) const = default;
};

SourceState source_state(const Source& source, bool active);

}  // namespace kiv::store::records

namespace kiv::core::codec {

KIV_RECORD(store::records::SourceState);
KIV_RECORD(store::records::Source);

}  // namespace kiv::core::codec

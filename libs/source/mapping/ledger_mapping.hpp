// A ledger source's explicit mapping of its own field names and status words
// onto the canonical work fields and statuses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::mapping {

struct LedgerMapping {
  std::map<std::string, std::string> field_map;   // canonical field -> source field
  std::map<std::string, std::string> status_map;  // source spelling -> canonical status
};

// The mapping of the entry's `options`: `field_map` and `status_map` string tables.
core::Result<LedgerMapping> parse_ledger_mapping(const manifest::SourceSpec& spec);

// The canonical status a source status text stands for: trimmed, lower-cased,
// looked up in `status_map`, then read as a canonical status name.
std::optional<core::WorkStatus> canonical_status_of(const LedgerMapping& mapping, std::string_view text);

// The record with each mapped source field moved under its canonical name.
core::Result<core::Json> record_to_value(const LedgerMapping& mapping, const core::Json& record);
// Every record of the document's `work_items` passed through record_to_value.
core::Result<core::Json> map_work_items(const LedgerMapping& mapping, const core::Json& document);

}  // namespace kiv::source::mapping

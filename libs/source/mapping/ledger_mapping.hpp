// A ledger source's explicit mapping between its own vocabulary and the
// system's: which source field holds which canonical work field (`field_map`),
// which source status spelling stands for which canonical status
// (`status_map`), and an optional ordinary work policy. The mapping is an
// interpretation, never a rewrite: reading through it changes nothing in the
// source, and a write keeps the spelling the source already uses.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "core/ordinary_records.hpp"

namespace kiv::source::mapping {

struct LedgerMapping {
  std::optional<core::OrdinaryWorkPolicy> ordinary_work_policy;
  std::map<std::string, std::string> field_map;   // canonical work field -> source field name
  std::map<std::string, std::string> status_map;  // source spelling -> canonical status
  bool operator==(const LedgerMapping&) const = default;
};

inline constexpr size_t kMaxFieldMapEntries = 16;
inline constexpr size_t kMaxStatusMapEntries = 128;
inline constexpr size_t kMaxSourceNameBytes = 128;

// The canonical work fields a field_map may name.
inline constexpr std::array<std::string_view, 16> kMappableWorkFields = {
    "id",      "kind",    "goal",     "tags",     "title",     "owner",      "paths",      "status",
    "summary", "blocker", "priority", "required", "milestone", "acceptance", "depends_on", "next_action"};
// Of those, the ones a Markdown ledger can hold.
inline constexpr std::array<std::string_view, 9> kMarkdownMappableWorkFields = {
    "id", "goal", "title", "owner", "status", "priority", "acceptance", "depends_on", "next_action"};
// Source names that no field may be mapped to.
inline constexpr std::array<std::string_view, 7> kReservedSourceNames = {
    "goals", "evidence", "external_key", "dependencies", "deliverables", "verification", "required_for_v1"};

// The adapters whose options carry a ledger mapping.
bool is_ledger_adapter(std::string_view adapter);

// The mapping of one ledger source from its adapter id and its options table
// (a JSON object; an absent table is an empty object). Errors (InvalidInput
// unless the policy check says otherwise):
// "ledger options require field_map and/or status_map string tables",
// the ordinary work policy's own refusal,
// "ledger mapping exceeds its field/status limit",
// "field_map must use supported work fields and distinct, non-conflicting source names",
// "field_map selects a field not supported by the Markdown ledger",
// "status_map requires unique source statuses and canonical targets; canonical states cannot be redefined".
core::Result<LedgerMapping> parse_ledger_mapping(std::string_view adapter, const core::Json& options);

// The canonical status a source spelling stands for (trimmed, lower-cased, then
// looked up in status_map); none for anything else, "unknown" included.
std::optional<core::WorkStatus> canonical_status_of(const LedgerMapping& mapping, std::string_view text);

// The value to write for a canonical field: for `status`, the record's own
// current spelling when it still means the target, else the one status_map
// spelling of the target, else the canonical word. Other fields pass unchanged.
core::Result<core::Json> resolve_status_spelling(const LedgerMapping& mapping, std::string_view field,
                                                 const core::Json& value, const core::Json& current);

// The source's field name for a canonical field: its field_map entry, else the name itself.
std::string mapped_field_name(const LedgerMapping& mapping, const std::string& canonical);
// One work record with each mapped source field moved under its canonical name.
core::Result<core::Json> record_to_value(const LedgerMapping& mapping, const core::Json& record);
// A ledger document with every record of its `work_items` (list or keyed object) mapped.
core::Result<core::Json> map_work_items(const LedgerMapping& mapping, const core::Json& document);

}  // namespace kiv::source::mapping

namespace kiv::core::codec {
KIV_RECORD(source::mapping::LedgerMapping);
}  // namespace kiv::core::codec

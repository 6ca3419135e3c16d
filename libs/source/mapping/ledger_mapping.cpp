/*
 * Reads the mapping that lets a ledger use its own field names and status words, and applies it in
 * both directions. Parsing checks the options once, and the later lookups and renames lean on the
 * rules enforced there, such as source names and status spellings that stay distinct when case is
 * ignored. Towards the canonical form, records have their fields renamed and status text is looked
 * up. Towards the source, a canonical field or status is turned back into the ledger's own
 * spelling. The functions keep no state; the mapping is passed to those that need it.
 */
#include "source/mapping/ledger_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/codec/record_layout.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/text.hpp"
#include "core/work_action/work_action.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(source::mapping::LedgerMapping,
                  .fields = {field<&R::ordinary_work_policy>(), field<&R::field_map>().defaulted(),
                             field<&R::status_map>().defaulted()});
}  // namespace kiv::core::codec

namespace kiv::source::mapping {
namespace {

// The match is exact and case-sensitive.
template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

core::Error field_map_error() {
  return core::Error::invalid_input(
      "field_map must use supported work fields and distinct, non-conflicting source names");
}

core::Error status_map_error() {
  return core::Error::invalid_input(
      "status_map requires unique source statuses and canonical targets; canonical states cannot be "
      "redefined");
}

// Unknown doubles as the answer for an unrecognised name, so Unknown itself can never be the
// target of a mapping.
bool is_canonical_status(std::string_view s) {
  return core::work_action::work_status_from_name(s) != core::WorkStatus::Unknown;
}

std::string trimmed_lower(std::string_view s) {
  return core::text::to_lower(core::text::trim(s));
}

// Entries run from canonical field to source name. The rules make the entries independent of each
// other, which lets record_to_value rename fields one at a time in any order.
core::Status check_field_map(std::string_view adapter, const LedgerMapping& m) {
  std::set<std::string> seen_lower;
  for (const auto& [key, source] : m.field_map) {
    if (!contains(kMappableWorkFields, key)) return core::fail(field_map_error());
    if (core::text::is_blank(source) || source.size() > kMaxSourceNameBytes ||
        core::text::has_outer_whitespace(source) || core::text::has_control(source))
      return core::fail(field_map_error());
    // Source names are compared in lower case, so two fields mapped to "Name" and "name" are
    // refused.
    if (!seen_lower.insert(core::text::to_lower(source)).second) return core::fail(field_map_error());
    if (contains(kReservedSourceNames, source)) return core::fail(field_map_error());
    // A source name that is itself a work field may only map to itself. Otherwise the ledger's own
    // value for that field would be moved to a different one.
    if (contains(kMappableWorkFields, source) && source != key) return core::fail(field_map_error());
    if (adapter == "markdown-ledger-v1" && !contains(kMarkdownMappableWorkFields, key))
      return core::fail(
          core::Error::invalid_input("field_map selects a field not supported by the Markdown ledger"));
  }
  return {};
}

// Entries run from source spelling to canonical target, and several spellings may share one
// target.
core::Status check_status_map(const LedgerMapping& m) {
  std::set<std::string> seen;
  for (const auto& [spelling, target] : m.status_map) {
    if (!is_canonical_status(target)) return core::fail(status_map_error());
    const std::string folded = trimmed_lower(spelling);
    if (folded.empty()) return core::fail(status_map_error());
    if (spelling.size() > kMaxSourceNameBytes || core::text::has_outer_whitespace(spelling) ||
        core::text::has_control(spelling))
      return core::fail(status_map_error());
    // A canonical word keeps its meaning; only "draft" may be given another.
    if (folded != "draft" && is_canonical_status(folded) && folded != target)
      return core::fail(status_map_error());
    if (!seen.insert(folded).second) return core::fail(status_map_error());
  }
  return {};
}

}  // namespace

// parse_ledger_mapping does not make this check itself, and it treats any name other than
// markdown-ledger-v1 alike.
bool is_ledger_adapter(std::string_view adapter) {
  return adapter == "yaml-ledger-v1" || adapter == "markdown-ledger-v1" ||
         adapter == "yaml-workstream-ledger-v1";
}

core::Result<LedgerMapping> parse_ledger_mapping(std::string_view adapter, const core::Json& options) {
  // The options are always a table: the positional form is for nested records only.
  const core::Json table = options.is_null() ? core::Json::object() : options;
  // The empty message is never seen: a wrong shape and a failed read both get the single error
  // below.
  auto read = table.is_object() ? core::codec::read<LedgerMapping>(table)
                                : core::Result<LedgerMapping>(core::fail(core::Error::invalid_input("")));
  if (!read)
    return core::fail(
        core::Error::invalid_input("ledger options require field_map and/or status_map string tables"));
  LedgerMapping mapping = std::move(*read);
  if (mapping.ordinary_work_policy)
    KIV_TRY(core::ordinary::validate_ordinary_work_policy(*mapping.ordinary_work_policy));
  // The sizes are checked before the per-entry passes, which bounds their work. A map exactly at
  // its limit is accepted.
  if (mapping.field_map.size() > kMaxFieldMapEntries || mapping.status_map.size() > kMaxStatusMapEntries)
    return core::fail(core::Error::invalid_input("ledger mapping exceeds its field/status limit"));
  KIV_TRY(check_field_map(adapter, mapping));
  KIV_TRY(check_status_map(mapping));
  return mapping;
}

std::optional<core::WorkStatus> canonical_status_of(const LedgerMapping& mapping, std::string_view text) {
  const std::string wanted = trimmed_lower(text);
  std::string_view spelling = wanted;
  for (const auto& [key, target] : mapping.status_map) {
    // The key is not trimmed, because parsing has already refused keys with outer whitespace.
    if (core::text::to_lower(key) == wanted) {
      spelling = target;
      break;
    }
  }
  const core::WorkStatus status = core::work_action::work_status_from_name(spelling);
  if (status == core::WorkStatus::Unknown) return std::nullopt;
  return status;
}

// Picks the text to write into the source for a canonical status. In order of preference: the
// current spelling if it already means the target, the only spelling mapped to it, or the
// canonical word when none is mapped. Fields other than status pass through unchanged.
core::Result<core::Json> resolve_status_spelling(const LedgerMapping& mapping, std::string_view field,
                                                 const core::Json& value, const core::Json& current) {
  if (field != "status") return value;
  if (!value.is_string()) return core::fail(core::Error::invalid_input("work status must be a string"));
  const std::string& target = value.get_ref<const std::string&>();
  if (!is_canonical_status(target))
    return core::fail(core::Error::invalid_input("work action requires a canonical status"));
  // `current` still has the source's field names, so the status has to be looked up under its
  // mapped name.
  const auto mapped = mapping.field_map.find("status");
  const std::string source_field = mapped == mapping.field_map.end() ? "status" : mapped->second;
  if (current.is_object()) {
    const auto it = current.find(source_field);
    if (it != current.end() && it->is_string()) {
      const auto status = canonical_status_of(mapping, it->get_ref<const std::string&>());
      if (status && core::codec::enum_name(*status) == target) return *it;
    }
  }
  // The pointers refer to keys inside `mapping`, which is not changed while they are in use.
  std::vector<const std::string*> spellings;
  for (const auto& [key, mapped_target] : mapping.status_map)
    if (mapped_target == target) spellings.push_back(&key);
  if (spellings.size() == 1) return core::Json(*spellings.front());
  if (spellings.size() > 1)
    return core::fail(
        core::Error::mutation_unsupported("multiple source spellings map to the target status; retain one "
                                          "write spelling in status_map or edit the "
                                          "source explicitly"));
  return value;
}

std::string mapped_field_name(const LedgerMapping& mapping, const std::string& canonical) {
  auto it = mapping.field_map.find(canonical);
  return it == mapping.field_map.end() ? canonical : it->second;
}

// Renames source fields to canonical ones in a copy and keeps unmapped keys. With {"title":
// "task"}, the record {"task": "A", "x": 1} becomes {"title": "A", "x": 1}. Status values keep the
// source's spelling.
core::Result<core::Json> record_to_value(const LedgerMapping& mapping, const core::Json& record) {
  if (!record.is_object()) return core::fail(core::Error::invalid_input("work record must be a mapping"));
  core::Json out = record;
  for (const auto& [key, source] : mapping.field_map) {
    // An identity entry has nothing to move, and the next check would take its own key for a
    // conflict.
    if (key == source) continue;
    // This applies even when the mapped source name is absent from the record: once a field is
    // mapped, its canonical key may not appear.
    if (out.contains(key))
      return core::fail(core::Error::source_conflict(
          fmt::format("mapped work field {} also has a canonical source key; choose one authority", key)));
    auto it = out.find(source);
    if (it != out.end()) {
      // The value is moved out first, because erasing the entry destroys it and invalidates `it`.
      core::Json moved = std::move(*it);
      out.erase(it);
      out[key] = std::move(moved);
    }
  }
  return out;
}

// Documents without a `work_items` array or object are returned unchanged. Arrays keep their
// order, objects keep their keys, and one record that cannot be mapped fails the whole call.
core::Result<core::Json> map_work_items(const LedgerMapping& mapping, const core::Json& document) {
  if (!document.is_object()) return document;
  const auto items = document.find("work_items");
  if (items == document.end() || !(items->is_array() || items->is_object())) return document;
  core::Json mapped = items->is_array() ? core::Json::array() : core::Json::object();
  if (items->is_array()) {
    for (const auto& record : *items) {
      KIV_TRY_ASSIGN(core::Json value, record_to_value(mapping, record));
      mapped.push_back(std::move(value));
    }
  } else {
    for (const auto& [key, record] : items->items()) {
      KIV_TRY_ASSIGN(core::Json value, record_to_value(mapping, record));
      mapped[key] = std::move(value);
    }
  }
  // Starting from a copy keeps the document's other top-level keys.
  core::Json out = document;
  out["work_items"] = std::move(mapped);
  return out;
}

}  // namespace kiv::source::mapping

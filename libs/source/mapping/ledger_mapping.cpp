#include "source/mapping/ledger_mapping.hpp"

#include "core/codec/record.hpp"
#include "core/text.hpp"

namespace kiv::source::mapping {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

core::Status read_table(const core::Json& options, const char* name,
                        std::map<std::string, std::string>& into) {
  if (!options.contains(name)) return {};
  const core::Json& table = options[name];
  if (!table.is_object())
    return core::fail(
        core::Error::invalid_input("ledger options require field_map and/or status_map string tables"));
  for (const auto& [k, v] : table.items()) {
    if (!v.is_string())
      return core::fail(
          core::Error::invalid_input("ledger options require field_map and/or status_map string tables"));
    into.emplace(k, v.get<std::string>());
  }
  return {};
}

}  // namespace

core::Result<LedgerMapping> parse_ledger_mapping(const manifest::SourceSpec& spec) {
  LedgerMapping m;
  if (!spec.options.is_object())
    return core::fail(
        core::Error::invalid_input("ledger options require field_map and/or status_map string tables"));
  KIV_TRY(read_table(spec.options, "field_map", m.field_map));
  KIV_TRY(read_table(spec.options, "status_map", m.status_map));
  return m;
}

std::optional<core::WorkStatus> canonical_status_of(const LedgerMapping& mapping, std::string_view text) {
  std::string lowered = ascii_lower(core::text::trim(text));
  std::string spelling = lowered;
  for (const auto& [key, value] : mapping.status_map)
    if (ascii_lower(key) == lowered) {
      spelling = value;
      break;
    }
  auto status = core::codec::enum_from_name<core::WorkStatus>(spelling);
  if (status == core::WorkStatus::Unknown) return std::nullopt;
  return status;
}

core::Result<core::Json> record_to_value(const LedgerMapping& mapping, const core::Json& record) {
  if (!record.is_object()) return core::fail(core::Error::invalid_input("work record must be a mapping"));
  core::Json copy = record;
  for (const auto& [canonical, source] : mapping.field_map) {
    if (canonical == source) continue;
    if (copy.contains(canonical))
      return core::fail(core::Error::source_conflict(
          "mapped work field " + canonical + " also has a canonical source key; choose one authority"));
    if (copy.contains(source)) {
      copy[canonical] = std::move(copy[source]);
      copy.erase(source);
    }
  }
  return copy;
}

core::Result<core::Json> map_work_items(const LedgerMapping& mapping, const core::Json& document) {
  if (mapping.field_map.empty() || !document.is_object() || !document.contains("work_items")) return document;
  const core::Json& items = document["work_items"];
  if (!items.is_array() && !items.is_object()) return document;
  core::Json mapped = document;
  core::Json& out = mapped["work_items"];
  if (items.is_array()) {
    for (size_t i = 0; i < items.size(); ++i) {
      KIV_TRY_ASSIGN(out[i], record_to_value(mapping, items[i]));
    }
  } else {
    for (const auto& [key, value] : items.items()) {
      KIV_TRY_ASSIGN(out[key], record_to_value(mapping, value));
    }
  }
  return mapped;
}

}  // namespace kiv::source::mapping

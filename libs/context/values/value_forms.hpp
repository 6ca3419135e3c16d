// How the values a context carries read in its three outputs: JSON values
// (keys sorted), compact JSON text (declaration order) and the rendered text,
// where some values show as compact JSON and some in a capitalised debug form
// (Fresh, LocallyVerified, Historical, Some(7), None). The debug names live in
// this one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "core/query/evidence_currency.hpp"
#include "store/projection/projected_payload.hpp"

namespace kiv::context::values {

// Debug forms of the rendered text.
std::string_view debug_name(core::SourceFreshness freshness);         // Fresh, Stale, Unavailable
std::string_view debug_name(core::EvidenceLevel level);               // Designed, ..., LocallyVerified, ...
std::string_view debug_name(core::query::EvidenceCurrency currency);  // Current, Historical, Unknown
std::string debug_optional(const std::optional<uint64_t>& number);    // Some(7) or None

// Compact JSON text of one value, as rendered lines embed it (with its quotes).
core::Result<std::string> work_status_json(core::WorkStatus status);
core::Result<std::string> decision_status_json(store::projection::DecisionStatus status);
core::Result<std::string> rule_severity_json(
    const std::optional<core::Severity>& severity);  // "hard" or null
core::Result<std::string> rule_scope_json(
    const std::optional<core::Scope>& scope);  // {"type":..,"value":..} or null

// The state of a registered source before or after a source transition.
struct SourceState {
  std::string id;  // ULID
  std::string domain;
  std::string role;
  std::string locator;
  std::string format;
  std::string adapter;
  uint64_t revision = 0;
  std::string fingerprint;
  core::SourceFreshness freshness = core::SourceFreshness::Fresh;
  bool active = true;
  bool operator==(const SourceState&) const = default;
};

// "r12 sha256:.. Stale active=true"; an absent state "unavailable/absent; see before_known".
std::string format_source_state(const std::optional<SourceState>& state);

}  // namespace kiv::context::values

namespace kiv::core::codec {
KIV_RECORD(context::values::SourceState);
}  // namespace kiv::core::codec

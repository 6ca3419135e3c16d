// How the values a context carries read in its three outputs: JSON values
// (keys sorted), compact JSON text (declaration order) and the rendered text,
// where some values show as compact JSON and some by capitalised names
// (Fresh, LocallyVerified, Historical). The names live in this one place; an
// optional number reads as its digits or "none" (core::text::number_or_none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "core/query/evidence_currency.hpp"
#include "store/projection/projected_payload.hpp"
#include "store/records/source_record.hpp"

namespace kiv::context::values {

// Debug forms of the rendered text.
std::string_view debug_name(core::SourceFreshness freshness);         // Fresh, Stale, Unavailable
std::string_view debug_name(core::EvidenceLevel level);               // Designed, ..., LocallyVerified, ...
std::string_view debug_name(core::query::EvidenceCurrency currency);  // Current, Historical, Unknown

// The state of a registered source before or after a source transition, as its event records it:
// "r12 sha256:.. Stale active=true"; an absent state "unavailable/absent; see before_known".
std::string format_source_state(const std::optional<store::records::SourceState>& state);

}  // namespace kiv::context::values

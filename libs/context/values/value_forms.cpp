/*
 * Turns enum values and source states into the text shown in a context's rendered output, with the
 * names held in tables indexed by enum value.
 */
#include "context/values/value_forms.hpp"

#include <fmt/format.h>

#include <array>

#include "core/codec/record_layout.hpp"

namespace kiv::context::values {
namespace {

template <class E, size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  // The enum's number is the index, so LocallyVerified at 2 picks the third name. A value past the
  // end gives an empty name instead of reading outside the table.
  auto i = static_cast<size_t>(value);
  return i < N ? names[i] : std::string_view{};
}

// Each table must follow its enum's declaration order; a reordered or inserted enum value would
// shift the names without a compile error.
constexpr std::array<std::string_view, 3> kFreshness = {"Fresh", "Stale", "Unavailable"};
constexpr std::array<std::string_view, 7> kEvidenceLevel = {
    "Designed",         "Implemented", "LocallyVerified", "RealEnvironmentValidated",
    "ReleaseCandidate", "Released",    "Unknown"};
constexpr std::array<std::string_view, 3> kCurrency = {"Current", "Historical", "Unknown"};

}  // namespace

std::string_view debug_name(core::SourceFreshness freshness) {
  return name_in(kFreshness, freshness);
}
std::string_view debug_name(core::EvidenceLevel level) {
  return name_in(kEvidenceLevel, level);
}
std::string_view debug_name(core::query::EvidenceCurrency currency) {
  return name_in(kCurrency, currency);
}

std::string format_source_state(const std::optional<store::records::SourceState>& state) {
  if (!state) return "unavailable/absent; see before_known";
  return fmt::format("r{} {} {} active={}", state->revision, state->fingerprint, debug_name(state->freshness),
                     state->active);
}

}  // namespace kiv::context::values

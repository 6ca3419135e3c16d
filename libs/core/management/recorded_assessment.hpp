// What the management assessment looks up in the payload of a recorded
// "management.assessed" event: whether that assessment was made under the
// current contract, and who observed the work. A payload of another shape
// simply does not match; it is history, not input to refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace kiv::core::management {

// True when `assessment`.`contract_fingerprint` of the payload is a string
// equal to `contract_fingerprint`; a missing member or one of another type
// never matches.
bool assessment_matches_contract(const Json& recorded_payload, std::string_view contract_fingerprint);

// The explicit observer when there is one, else the recorded payload's
// `observer` when it is a string, else none. `recorded_payload` is null when
// there is no recorded event.
std::optional<std::string> observer_of_record(const std::optional<std::string>& explicit_observer,
                                              const Json* recorded_payload);

}  // namespace kiv::core::management

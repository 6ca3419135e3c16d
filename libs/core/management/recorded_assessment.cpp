/*
 * Looks up single members in a recorded JSON payload and treats a missing or wrongly typed one as
 * no match instead of an error.
 */
#include "core/management/recorded_assessment.hpp"

namespace kiv::core::management {
namespace {

// The member `key` of `value` when `value` is an object holding it.
const Json* member(const Json& value, const char* key) {
  // Tested before find, so arrays, null and plain values give null too. The pointer returned
  // refers into `value` and is valid only while that lives.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

bool assessment_matches_contract(const Json& recorded_payload, std::string_view contract_fingerprint) {
  const Json* assessment = member(recorded_payload, "assessment");
  const Json* fingerprint = assessment ? member(*assessment, "contract_fingerprint") : nullptr;
  return fingerprint && fingerprint->is_string() &&
         fingerprint->get_ref<const std::string&>() == contract_fingerprint;
}

std::optional<std::string> observer_of_record(const std::optional<std::string>& explicit_observer,
                                              const Json* recorded_payload) {
  // Tests presence, not content: an explicit empty text still wins over the recorded observer.
  if (explicit_observer) return explicit_observer;
  const Json* observer = recorded_payload ? member(*recorded_payload, "observer") : nullptr;
  if (observer && observer->is_string()) return observer->get<std::string>();
  return std::nullopt;
}

}  // namespace kiv::core::management

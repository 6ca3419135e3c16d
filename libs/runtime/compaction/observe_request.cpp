/*
 * Turns an observation request, as text or as a parsed value, into a record through one shared
 * reading. The text reader parses and hands its value to the value reader, which refuses a null
 * policy and leaves the rest to the record layout. The command's reader calls the text reader and
 * puts one fixed message over whatever failure comes back, so a rule added to the value reader
 * holds for all three.
 */
#include "runtime/compaction/observe_request.hpp"

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::codec {

using runtime::compaction::ObserveCompactionRequest;

// Unknown members are refused, not skipped. The field order also fixes the array form, which is
// why the null check below looks for the policy at index 3.
KIV_RECORD_LAYOUT(ObserveCompactionRequest, .unknown = Unknown::Refuse,
                  .fields = {field<&R::session, AsUlid>(), field<&R::expected_revision>(),
                             field<&R::observation>(), field<&R::policy>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::runtime::compaction {

core::Result<ObserveCompactionRequest> read_observe_compaction_request(std::string_view document) {
  // Repeated members are refused while the text is read, before the record sees the value.
  KIV_TRY_ASSIGN(const core::Json value,
                 core::json::parse(document, {.duplicates = core::json::DuplicateKeys::Refuse}));
  return read_observe_compaction_value(value);
}

core::Result<ObserveCompactionRequest> read_observe_compaction_value(const core::Json& value) {
  // The policy is defaulted when absent, not optional: an explicit null is refused, not read as absent.
  const bool null_policy = (value.is_object() && value.contains("policy") && value["policy"].is_null()) ||
                           (value.is_array() && value.size() > 3 && value[3].is_null());
  // An array of session, 7, observation and null has four elements with the null at index 3 and is
  // refused; cut to three elements, it goes on to the record as one without a policy.
  if (null_policy) {
    core::Error refused = core::codec::invalid_type(core::Json(), "struct CompactionPolicy");
    // Only an object or an array can have set null_policy, so whatever is not an object here is an
    // array.
    refused = value.is_object() ? core::codec::at_member(std::move(refused), "policy")
                                : core::codec::at_element(std::move(refused), 3);
    return core::fail(
        core::codec::mismatch_error("invalid type: null, expected struct CompactionPolicy", refused));
  }
  return core::codec::read<ObserveCompactionRequest>(value);
}

core::Result<ObserveCompactionRequest> compaction_request_from_input(std::string_view document) {
  auto request = read_observe_compaction_request(document);
  if (!request) {
    return core::fail(core::codec::mismatch_error(
        "compaction input requires session, expected_revision, observation and optional policy; see "
        "context-continuity.md",
        request.error()));
  }
  return request;
}

}  // namespace kiv::runtime::compaction

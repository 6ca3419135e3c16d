/*
 * Builds guidance records, measures them against the byte budget in their compact text form, and
 * defines the field layout that the record codec uses for that text.
 */
#include "core/action_guidance.hpp"

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"

namespace kiv::core::guidance {

ActionGuidance new_guidance_item(std::string_view when, std::string_view basis, std::string_view next_action,
                                 std::string_view recheck) {
  return ActionGuidance{std::string(when), std::string(basis), std::string(next_action),
                        std::string(recheck)};
}

Status check_guidance_budget(const ActionGuidance& guidance) {
  if (codec::to_text(guidance).size() > kGuidanceByteBudget)
    return fail(Error::invalid_input("action guidance exceeds its fixed byte budget"));
  return {};
}

}  // namespace kiv::core::guidance

namespace kiv::core::codec {

// This order, with when first and recheck last, is the one the tests expect in compact text and in
// the list of expected fields.
KIV_RECORD_LAYOUT(ActionGuidance, .fields = {field<&R::when>(), field<&R::basis>(), field<&R::next_action>(),
                                             field<&R::recheck>()});

}  // namespace kiv::core::codec

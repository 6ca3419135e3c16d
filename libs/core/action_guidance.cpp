#include "core/action_guidance.hpp"

#include "core/json/reader.hpp"

namespace kiv::core::guidance {

ActionGuidance new_guidance_item(std::string_view when, std::string_view basis, std::string_view next_action,
                                 std::string_view recheck) {
  return ActionGuidance{std::string(when), std::string(basis), std::string(next_action), std::string(recheck)};
}

}  // namespace kiv::core::guidance

namespace kiv::core::codec {

template <>
const RecordSpec<ActionGuidance>& record_spec<ActionGuidance>() {
  static const RecordSpec<ActionGuidance> spec{
      .name = "ActionGuidance",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&ActionGuidance::when>("when"),
              field<&ActionGuidance::basis>("basis"),
              field<&ActionGuidance::next_action>("next_action"),
              field<&ActionGuidance::recheck>("recheck"),
          },
  };
  return spec;
}

Result<ActionGuidance> action_guidance_from_json(const Json& v) { return read<ActionGuidance>(v); }

Result<ActionGuidance> action_guidance_from_text(std::string_view text) {
  KIV_TRY_ASSIGN(Json v, json::parse(text, {.duplicates = json::DuplicateKeys::Refuse}));
  return read<ActionGuidance>(v);
}

Json action_guidance_to_json(const ActionGuidance& g) { return to_json(g); }
std::string action_guidance_to_text(const ActionGuidance& g) { return to_text(g); }

}  // namespace kiv::core::codec

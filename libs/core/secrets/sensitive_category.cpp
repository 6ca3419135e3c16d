/*
 * Both spellings are spelled out case by case or by the codec, and the reverse lookup goes through
 * the codec's names only, so a signature spelling is not read back.
 */
#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::secrets {

std::string_view category_name(SensitiveCategory category) {
  return codec::enum_name(category);
}

std::string_view category_signature_name(SensitiveCategory category) {
  switch (category) {
    case SensitiveCategory::Credential:
      return "Credential";
    case SensitiveCategory::LabelledValue:
      return "LabelledValue";
    case SensitiveCategory::EnvironmentDump:
      return "EnvironmentDump";
    case SensitiveCategory::PrivatePrompt:
      return "PrivatePrompt";
  }
  // Reached only by a value outside the four enumerators.
  return "Credential";
}

std::optional<SensitiveCategory> category_from_name(std::string_view name) {
  for (auto c : kAllCategories)
    if (category_name(c) == name) return c;
  return std::nullopt;
}

}  // namespace kiv::core::secrets

// What the secret classifier can find, and the version of its policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::secrets {

enum class SensitiveCategory : uint8_t {
  Credential,
  LabelledValue,
  EnvironmentDump,
  PrivatePrompt,
};

// Bumped whenever a change to the classifier can change a verdict; stored
// content reviews and rejection details carry it.
inline constexpr int64_t kSecretPolicyVersion = 6;

// "credential", "labelled_value", "environment_dump", "private_prompt".
std::string_view category_name(SensitiveCategory category);
// "Credential", "LabelledValue", "EnvironmentDump", "PrivatePrompt": the
// spelling hashed into finding signatures.
std::string_view category_signature_name(SensitiveCategory category);
std::optional<SensitiveCategory> category_from_name(std::string_view name);

inline constexpr SensitiveCategory kAllCategories[] = {
    SensitiveCategory::Credential, SensitiveCategory::LabelledValue, SensitiveCategory::EnvironmentDump,
    SensitiveCategory::PrivatePrompt};

}  // namespace kiv::core::secrets

namespace kiv::core::codec {

KIV_ENUM(secrets::SensitiveCategory, "credential", "labelled_value", "environment_dump", "private_prompt");

}  // namespace kiv::core::codec

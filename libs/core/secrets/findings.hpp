// Findings: where in a text each piece of sensitive evidence lies, with a
// stable signature, for content review.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets/sensitive_category.hpp"

namespace kiv::core::secrets {

struct SecretFinding {
  size_t start = 0;  // byte offsets into the input text (before normalisation), end exclusive
  size_t end = 0;
  SensitiveCategory category = SensitiveCategory::Credential;
  std::string signature;  // lower-case hex SHA-256 of "<SignatureName>:<normalised span>"
  bool operator==(const SecretFinding&) const = default;
};

// One more than the findings a content assessment may hold.
inline constexpr size_t kMaxFindings = 513;

std::vector<SecretFinding> find_findings(std::string_view text);

}  // namespace kiv::core::secrets

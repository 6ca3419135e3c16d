// The id and code lists of an organization report, which its tests compare
// whole.
#pragma once

#include <string>
#include <vector>

#include "runtime/organization/organization_report.hpp"

namespace kiv::runtime::testing {

inline std::vector<std::string> action_ids(const organization::OrganizationReport& report) {
  std::vector<std::string> ids;
  for (const auto& action : report.actions) ids.push_back(action.id);
  return ids;
}

inline std::vector<std::string> gap_codes(const organization::OrganizationReport& report) {
  std::vector<std::string> codes;
  for (const auto& gap : report.gaps) codes.push_back(gap.code);
  return codes;
}

}  // namespace kiv::runtime::testing

#include "core/organization/action_order.hpp"

#include <array>

namespace kiv::core::organization {

uint8_t action_area_rank(std::string_view area) {
  static constexpr std::array<std::string_view, 5> kAreas = {"sources", "goals", "work", "dependencies",
                                                             "evidence"};
  auto found = std::ranges::find(kAreas, area);
  return static_cast<uint8_t>(found - kAreas.begin());
}

}  // namespace kiv::core::organization

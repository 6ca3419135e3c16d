// The fixed order in which the organization diagnosis lists its repair
// actions and other entries keyed by area: sources, goals, work,
// dependencies, evidence, then every other area. Within one area the
// diagnosis's own order is kept, so repeated runs list the same actions the
// same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ranges>
#include <string_view>

namespace kiv::core::organization {

// 0 `sources`, 1 `goals`, 2 `work`, 3 `dependencies`, 4 `evidence`, 5 any other
// area. Compared byte for byte: `Sources` and `source` are other areas.
uint8_t action_area_rank(std::string_view area);

// Sorts entries by the area rank of `area_of(entry)`, stably: entries of one
// rank (every other area included) keep their order. For example
// order_by_area(actions, &OrganizationAction::id).
template <std::ranges::random_access_range Entries, class AreaOf = std::identity>
void order_by_area(Entries&& entries, AreaOf area_of = {}) {
  std::ranges::stable_sort(entries, std::ranges::less{}, [&area_of](const auto& entry) {
    return action_area_rank(std::string_view(std::invoke(area_of, entry)));
  });
}

}  // namespace kiv::core::organization

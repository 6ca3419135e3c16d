// Outcomes of checks in test expectations.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace kiv::core::testing {

// "ok", or the error's display text: one string to compare in a table of cases.
inline std::string message(const Status& s) {
  return s ? "ok" : s.error().display();
}

}  // namespace kiv::core::testing

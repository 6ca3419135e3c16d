// The clock that stamps every record and event: integer milliseconds since
// the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <functional>

#include "core/errors.hpp"

namespace kiv::core {

// Current time; fails with InvalidInput before the epoch or on overflow.
Result<int64_t> now_unix_millis();

// A clock handed to checks that read the time, so tests can fix it.
using Clock = std::function<Result<int64_t>()>;
inline Clock system_clock() {
  return [] { return now_unix_millis(); };
}
inline Clock fixed_clock(int64_t ms) {
  return [ms]() -> Result<int64_t> { return ms; };
}

}  // namespace kiv::core

// The clock that stamps every record and event: integer milliseconds since
// the Unix epoch (UTC).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/errors.hpp"

namespace kiv::core {

// Current time; fails with InvalidInput before the epoch or on overflow.
Result<int64_t> now_unix_millis();

// The latest time the system clock can read, in milliseconds since the epoch
// (its nanoseconds end in April 2262): a time this far past now still fits.
inline constexpr int64_t kLatestClockMillis =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max()).count();

// A clock handed to checks that read the time, so tests can fix it.
using Clock = std::function<Result<int64_t>()>;
inline Clock system_clock() {
  return [] { return now_unix_millis(); };
}
inline Clock fixed_clock(int64_t ms) {
  return [ms]() -> Result<int64_t> { return ms; };
}

}  // namespace kiv::core

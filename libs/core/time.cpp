/*
 * Reads the system clock as whole milliseconds since the Unix epoch and returns an error for a
 * time before it or too large for int64_t.
 */
#include "core/time.hpp"

#include <chrono>
#include <limits>

namespace kiv::core {

Result<int64_t> now_unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(Error::invalid_input("system clock is set before the Unix epoch"));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // 128 bits keep the multiplication from overflowing before the range check; sub-millisecond
  // digits are cut.
  unsigned __int128 ms =
      static_cast<unsigned __int128>(secs.count()) * 1000u + static_cast<uint64_t>(nanos) / 1000000u;
  if (ms > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return fail(Error::invalid_input("timestamp overflow"));
  return static_cast<int64_t>(ms);
}

}  // namespace kiv::core

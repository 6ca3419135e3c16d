#include "core/time.hpp"

#include <chrono>

namespace kiv::core {

Result<int64_t> now_unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return fail(Error::invalid_input("second time provided was later than self"));
  }
  // system_clock counts in nanoseconds here, so its range ends long before 2^63 ms.
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace kiv::core

// The current wall-clock time in Unix milliseconds, for the store's own stamps
// (migration catalog rows, the upgrade-time claim check). Stands in until the
// core time module is available to the store.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/errors.hpp"

namespace kiv::store::detail {

inline core::Result<int64_t> now_unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return core::fail(core::Error::invalid_input("system clock is set before the Unix epoch"));
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kiv::store::detail

// The clock that stamps every record and event: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

#include "core/errors.hpp"

namespace kiv::core {

// The system time in whole milliseconds. A clock before the epoch or beyond the
// signed 64-bit range is an InvalidInput error, never a wrong timestamp.
Result<int64_t> now_unix_millis();

}  // namespace kiv::core

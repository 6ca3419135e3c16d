// The byte limit a read of stored content is given: the one range every read
// accepts, and the check of a content's length against the limit asked.
#pragma once

#include <cstdint>

#include "core/errors.hpp"

namespace kiv::runtime {

// The largest content a read returns whole.
inline constexpr uint64_t kMaxReadLimit = 16777216;

// InvalidInput "read limit must be 1..16777216 bytes" unless 1 <= limit <=
// kMaxReadLimit; InvalidInput "content has <n> bytes; read limit is <limit>"
// when the content is longer than the limit.
core::Status check_read_limit(uint64_t content_length, uint64_t limit);

}  // namespace kiv::runtime

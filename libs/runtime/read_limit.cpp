/*
 * Refuses a limit outside the accepted range first, then content longer than that limit; content
 * exactly as long as the limit passes.
 */
#include "runtime/read_limit.hpp"

#include <string>

namespace kiv::runtime {

core::Status check_read_limit(uint64_t content_length, uint64_t limit) {
  if (limit < 1 || limit > kMaxReadLimit) {
    return core::fail(core::Error::invalid_input("read limit must be 1..16777216 bytes"));
  }
  if (content_length > limit) {
    return core::fail(core::Error::invalid_input("content has " + std::to_string(content_length) +
                                                 " bytes; read limit is " + std::to_string(limit)));
  }
  return {};
}

}  // namespace kiv::runtime

/*
 * Measures guidance as the text the codec writes, escapes included; exactly kGuidanceMaxBytes
 * still passes, one byte more fails.
 */
#include "runtime/guidance/guidance_budget.hpp"

#include <string>

namespace kiv::runtime::guidance {

core::Status check_guidance_budget(const core::ActionGuidance& guidance) {
  if (core::codec::to_text(guidance).size() > kGuidanceMaxBytes)
    return core::fail(core::Error::invalid_input("action guidance exceeds its fixed byte budget"));
  return {};
}

}  // namespace kiv::runtime::guidance

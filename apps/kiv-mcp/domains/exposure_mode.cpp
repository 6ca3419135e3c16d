/*
 * Maps the environment value to an exposure; null, which getenv returns when unset, is tested
 * before comparing.
 */
#include "kiv-mcp/domains/exposure_mode.hpp"

#include <cstdlib>

namespace kiv::mcp::domains {

Exposure exposure_from(const char* value) {
  return value && std::string_view(value) == "flat" ? Exposure::Flat : Exposure::Grouped;
}

Exposure exposure_mode() {
  return exposure_from(std::getenv(kExposureVariable));
}

}  // namespace kiv::mcp::domains

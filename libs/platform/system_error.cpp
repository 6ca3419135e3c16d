#include "platform/system_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kiv::platform {

core::Error io_error(std::string_view what, int err) {
  char buffer[256];
  // GNU strerror_r may return a static string rather than filling the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  if (what.empty()) return core::Error::io(fmt::format("{} (os error {})", text, err));
  return core::Error::io(fmt::format("{}: {} (os error {})", what, text, err));
}

}  // namespace kiv::platform

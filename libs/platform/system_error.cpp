#include "platform/system_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kiv::platform {

std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string rather than filling the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

core::Error io_error(std::string_view what, int err) {
  if (what.empty()) return core::Error::io(system_error_text(err));
  return core::Error::io(fmt::format("{}: {}", what, system_error_text(err)));
}

core::Error io_error_keeping_errno(std::string_view what, int err) {
  core::Error error = io_error(what, err);
  errno = err;
  return error;
}

}  // namespace kiv::platform

// The Io error of a failed system call, carrying the system's own description.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::platform {

// "<strerror(err)> (os error <err>)": the system's own description of an error number.
std::string system_error_text(int err);

// Io error "<what>: <strerror(err)> (os error <err>)"; `what` is usually the path involved.
core::Error io_error(std::string_view what, int err);

// io_error, with errno set to `err` again, for callers that tell causes apart by it.
core::Error io_error_keeping_errno(std::string_view what, int err);

}  // namespace kiv::platform

// The Io error of a failed system call, carrying the system's own description.
#pragma once

#include <string_view>

#include "core/errors.hpp"

namespace kiv::platform {

// Io error "<what>: <strerror(err)> (os error <err>)"; `what` is usually the path involved.
core::Error io_error(std::string_view what, int err);

}  // namespace kiv::platform

// The facade's handle on the project a command opened, which the write
// handlers of several command trees take.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/facade/store_facade.hpp"

namespace kiv::cli::inline common {

core::Result<runtime::facade::ProjectHandle> project_handle(ProjectRead& read);

// clang-format off
}  // namespace kiv::cli::common
// clang-format on

#include "kiv/common/project_handle.hpp"

namespace kiv::cli::inline common {

core::Result<runtime::facade::ProjectHandle> project_handle(ProjectRead& read) {
  return runtime::facade::open_project_by_id(read.store, read.project.id);
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on

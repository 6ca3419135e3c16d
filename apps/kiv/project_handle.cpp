/*
 * Opens a runtime project handle from the store and project id a read already holds.
 */
#include "kiv/project_handle.hpp"

namespace kiv::cli {

core::Result<runtime::facade::ProjectHandle> project_handle(ProjectRead& read) {
  return runtime::facade::open_project_by_id(read.store, read.project.id);
}

}  // namespace kiv::cli

// The handlers of `work create`, `work create-status` and `work create-recover`:
// each builds or names the creation request, opens the project's store and
// hands the work to the runtime's work creation, then prints its document.
#pragma once

#include "core/errors.hpp"
#include "kiv/dispatch.hpp"
#include "kiv/work_command.hpp"

namespace kiv::cli {

// The largest creation request file `--input` names.
inline constexpr uint64_t kMaxCreationInputBytes = 65536;

core::Status run_work_create(Frame& frame, const WorkCreateArgs& args);
core::Status run_work_create_status(Frame& frame, const WorkCreateStatusArgs& args);
core::Status run_work_create_recover(Frame& frame, const WorkCreateRecoverArgs& args);

}  // namespace kiv::cli

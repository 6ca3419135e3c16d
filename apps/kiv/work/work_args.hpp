// The records of `kiv work` that its lines are read into and its handlers
// take: the runtime's action, create, edit and workflow records.
#pragma once

#include "runtime/work_action/action_inputs.hpp"
#include "runtime/work_create/create_inputs.hpp"
#include "runtime/work_edit/edit_input.hpp"
#include "runtime/workflow/prepare_inputs.hpp"

namespace kiv::cli::inline work {

using runtime::work_action::ActionArgs;
using runtime::work_action::CompleteArgs;
using runtime::work_create::WorkCreateArgs;
using runtime::work_create::WorkCreateRecoverArgs;
using runtime::work_create::WorkCreateStatusArgs;
using runtime::work_edit::EditArgs;
using runtime::workflow::CompletionArgs;
using runtime::workflow::PrepareArgs;

// clang-format off
}  // namespace kiv::cli::work
// clang-format on

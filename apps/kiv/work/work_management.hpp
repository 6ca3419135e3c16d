// `kiv work assess` and `kiv work manage`: the management assessment of a
// work item, read from a refreshed snapshot, and the recording of a host's
// observations from a request file. Both always print JSON.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/operations/work_handlers.hpp"

namespace kiv::cli::inline work {

inline constexpr std::string_view kManageInputInvalid =
    "management input requires work, session, expected_revision, request_key, contract_fingerprint and "
    "observation";

core::Status run_work_assess(
    Frame& frame, const runtime::management::AssessInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkAssess> handler);
core::Status run_work_manage(
    Frame& frame, const runtime::management::ManageInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkManage> handler);

// clang-format off
}  // namespace kiv::cli::work
// clang-format on

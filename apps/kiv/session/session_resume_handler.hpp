// The handler of `kiv session resume`: continues a session's work in a new
// session through the runtime, prints what the resume did and fails, after
// printing, when the continuing session's context is not ready.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/session/resume_input.hpp"
#include "runtime/session/session_json.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_resume.hpp"

namespace kiv::cli::inline session {

inline constexpr std::string_view kPreflightIncomplete =
    "resume preflight is incomplete; no successor session was created";

using runtime::session::resume_request;
using runtime::session::resume_result_json;

// The text form: the resume lines, the recovery gaps, the execution
// observations, the context text and the context error.
core::Result<std::string> resume_result_text(const runtime::session::ResumeResult& result);

// Prints the result in the form `--json` asks for, then fails ContextIncomplete
// when the context is not ready: with the preflight message when no successor
// was started (and after it the gaps to repair, or the start of the work
// without the resume that `input` asked), else naming the successor to compile
// instead of resuming again.
core::Status print_resume_result(Frame& frame, const runtime::session::ResumeResult& result,
                                 const runtime::session::ResumeInput& input);

// Runtime failures print nothing; a context that is not ready fails
// ContextIncomplete after the whole output is printed, and the successor
// session (if one was started) stays.
core::Status run_session_resume(
    Frame& frame, const runtime::session::ResumeInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionResume> handler);

// clang-format off
}  // namespace kiv::cli::session
// clang-format on

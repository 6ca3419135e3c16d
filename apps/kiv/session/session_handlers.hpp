// The handlers of `kiv session start`, `list`, `show`, `checkpoint` and
// `end`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/session/session_args.hpp"
#include "runtime/session/session_json.hpp"
#include "store/events/events.hpp"

namespace kiv::cli::inline session {

using runtime::session::kProgressWarning;

core::Status run_session_start(
    Frame& frame, const runtime::session::SessionStartArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionStart> handler);
core::Status run_session_list(
    Frame& frame, const runtime::session::SessionListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionList> handler);
core::Status run_session_show(
    Frame& frame, const runtime::session::SessionShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionShow> handler);
// Two writes; when the receipt of the saved checkpoint cannot be read, the
// command fails although the checkpoint stays saved.
core::Status run_session_checkpoint(
    Frame& frame, const runtime::session::CheckpointArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionCheckpoint> handler);
core::Status run_session_end(
    Frame& frame, const runtime::session::EndArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionEnd> handler);

// clang-format off
}  // namespace kiv::cli::session
// clang-format on

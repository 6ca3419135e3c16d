// The session selection: which active session a command acts for, named by
// its ID or by the caller's agent. One option fragment, mounted into `work
// claim`, `work release`, `work handoff`, `session checkpoint` and `session
// end` right after their first argument; it fills the commands' `Selection`
// (runtime/session/session_args.hpp).
#pragma once

#include "core/args/command_table.hpp"

namespace kiv::cli::inline common {

inline constexpr core::args::Option kSelectionOptions[] = {
    {.name = "session",
     .kind = core::args::ValueKind::Ulid,
     .value_name = "SESSION",
     .help = "Explicit session ID. Required when more than one active candidate matches"},
    {.name = "agent",
     .value_name = "AGENT",
     .help = "Caller-declared agent; checkpoint records this separately from the session label"},
};

// Shared option shapes of the work and session trees.
namespace common_options {
inline constexpr core::args::Option kExpectedRevision[] = {{.name = "expected-revision",
                                                            .kind = core::args::ValueKind::Unsigned,
                                                            .value_name = "EXPECTED_REVISION",
                                                            .required = true}};
inline constexpr core::args::Positional kWork[] = {{.name = "work", .value_name = "WORK", .required = true}};
}  // namespace common_options

// clang-format off
}  // namespace kiv::cli::common
// clang-format on

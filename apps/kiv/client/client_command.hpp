// `kiv client`: bind a host conversation to its work session, record what it
// means to do next, show its binding, receive the host's lifecycle events and
// install the Codex hooks that send them. Every subcommand prints one JSON
// document, with or without `--json`.
#pragma once

#include <span>

#include "core/errors.hpp"
#include "kiv/client/client_args.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::client {

// The runners of the tree's operations.
std::span<const OperationRunner> client_runners();

}  // namespace kiv::cli::client

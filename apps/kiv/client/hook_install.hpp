// `kiv client install`: the project-local Codex hooks that run `kiv client
// hook` at the six lifecycle events, merged into `.codex/hooks.json` beside
// the hooks of other tools, previewed without `--accept`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/client/client_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/client_hooks/codex_hooks.hpp"
#include "runtime/operations/client_handlers.hpp"

namespace kiv::cli::client {

inline constexpr std::string_view kCodexConfig =
    "# Project-local Codex configuration; review KIV hooks in /hooks.\n";

using runtime::client_hooks::quote_shell_arg;

// {"hooks": {}}.
core::Json empty_hooks_document();

// InvalidInput "existing hooks.json is invalid; preserve and fix it before installation".
core::Result<core::Json> parse_existing_hooks(std::string_view text);

// Whether a group of the event's groups holds an entry running exactly `command`.
bool has_hook_command(const core::Json& groups, std::string_view command);

// The document with one group running `command` added to each lifecycle event that lacks it. The
// SessionStart handler that runs it lets Codex pass on as much context as the hook may give
// (`additionalContextLimit`); one installed without that gets it. Entries that run kiv for another
// folder that no longer exists (the one this project was moved from) are dropped.
core::Result<core::Json> merge_hooks(core::Json document, const std::string& command,
                                     const std::filesystem::path& root);

// What the user does next: trust the project, approve the hooks, check that they ran.
std::string install_next_action(const std::filesystem::path& root);

// Previews or writes the hooks for the work the runtime finds (`handler`).
core::Status run_install(
    Frame& frame, const client_args::Install& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ClientInstall> handler);

}  // namespace kiv::cli::client

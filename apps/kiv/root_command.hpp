// The `kiv` command tree: the root with its global options `--project` and
// `--json`, and the top-level commands in help order, each with the runner
// that reads its record and calls its handler.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli {

// The root's parse result: the global options and the chosen command.
struct Cli {
  GlobalOptions globals;
  const core::args::Matches* command = nullptr;  // absent when the line holds no command word
  std::vector<std::string> external;             // an unrecognised command: its word, then every later word
};

Cli read_cli(const core::args::Matches& root);

// Runs a top-level command: the row of the operation its command words name.
CommandOutcome run_command(const GlobalOptions& globals, const core::args::Matches& command);

// The row of an operation, or null where the command line does not offer it.
const OperationRunner* operation_runner(runtime::operations::Operation operation);

// The row that runs `command` (a top-level command's parse results): the row
// of the operation its command words name, or null.
const OperationRunner* operation_runner(const core::args::Matches& command);

}  // namespace kiv::cli

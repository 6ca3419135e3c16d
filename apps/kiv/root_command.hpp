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

// The runner of a top-level command.
CommandRunner runner_for(std::string_view command_name);

}  // namespace kiv::cli

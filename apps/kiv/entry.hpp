// The whole life of one `kiv` process: screen the arguments for secrets,
// parse them against the command tree, read the chosen command's record, run
// its one handler and report a failure. Returns the exit code: 0 success,
// help, version or no command word; 1 a refused argument, an unknown command
// or a failed command; 2 a usage error.
#pragma once

#include <span>
#include <string_view>

namespace kiv::cli {

// `args` are the process arguments as bytes, the program's own path first.
int run_entry(std::span<const std::string_view> args);

}  // namespace kiv::cli

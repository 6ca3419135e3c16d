// Handing a newly registered managed execution to its supervisor: this program
// started again as `--project <root> execution worker <id>`, in a session of
// its own with its three streams on the null device, and never waited for, so
// that the command outlives the caller, its terminal and any pipe it writes to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::cli::execution {

// None when the worker was started; otherwise the dispatch error text
// "supervisor spawn failed (<category>); intent remains registered, no
// automatic retry". Errors (the execution stays registered either way): Io
// when the program's own executable cannot be found, InvalidInput "non UTF-8
// project path".
core::Result<std::optional<std::string>> dispatch_worker(const std::filesystem::path& root,
                                                         const std::string& execution_id);

// The arguments, after the program's path, with which `run` starts the
// supervisor of execution `id` for the project at `canonical_root`.
std::vector<std::string> worker_arguments(std::string_view canonical_root, std::string_view id);

}  // namespace kiv::cli::execution

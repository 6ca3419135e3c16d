// The local side of the three-way comparison: the tracked files of this
// machine read and hashed on the worker pool, and the base this machine last
// agreed with the index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

struct LocalFile {
  // Kept only when asked for.
  std::string bytes;
  std::string sha256;
};

// Each path resolved under the root and read (none when nothing or a folder
// stands there); the first failure in path order is returned.
core::Result<std::vector<std::optional<LocalFile>>> read_local_files(const state::ExchangeContext& context,
                                                                     const std::vector<std::string>& paths,
                                                                     bool keep_bytes);
// One path, as read_local_files reads it.
core::Result<std::optional<LocalFile>> read_local_file(const state::ExchangeContext& context,
                                                       const std::string& path, bool keep_bytes);
// The path's base_sha in the state, none when absent or empty.
std::optional<std::string> base_of(const state::ExchangeContext& context, const std::string& path);

}  // namespace kiv::workspace::exchange

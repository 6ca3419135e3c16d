// Drop: paths taken out of the shared index so other machines stop receiving
// them; local files and content objects stay.
#pragma once

#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

struct DropReport {
  std::vector<std::string> dropped;
  std::vector<std::string> skipped_absent;
  std::vector<std::string> contended;
  std::vector<std::string> pointer_delete_failures;
  std::string index_source;
  std::string commit_mode;
};

// Only paths that have left `project.track` may be dropped.
core::Result<DropReport> drop_paths(state::ExchangeContext& context, const std::vector<std::string>& paths);

}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {
KIV_RECORD(workspace::exchange::DropReport);
}  // namespace kiv::core::codec

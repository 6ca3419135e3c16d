// Hand-offs: write-once files one machine leaves for the others, beside the
// shared index under the project's `handoffs/` folder, named after their host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

struct HandoffPushReport {
  std::string key;
  std::string sha256;
  // The object already held exactly these bytes; nothing was written.
  bool idempotent_replay = false;
};

struct InboundHandoff {
  std::string key;
  // The local file written.
  std::string path;
  std::string sha256;
  std::optional<std::string> summary;
};

// What a pull took, and the objects it passed over because they cannot be a
// hand-off (a host or name no file may carry, a body above the limit), each as
// "{key}: {error}": one such object must not stop every machine's pull.
struct HandoffPull {
  std::vector<InboundHandoff> handoffs;
  std::vector<std::string> failures;
};

// Sends a file inside the project root, read as a tracked file is read and
// screened for secrets as everything that leaves the machine is.
core::Result<HandoffPushReport> push_handoff(state::ExchangeContext& context,
                                             const std::filesystem::path& file, std::string_view name);
// Collects other hosts' hand-offs into `directory`/{host}/{name}, skipping those already read.
core::Result<HandoffPull> pull_handoffs(state::ExchangeContext& context,
                                        const std::filesystem::path& directory);

}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {
KIV_RECORD(workspace::exchange::HandoffPushReport);
KIV_RECORD(workspace::exchange::InboundHandoff);
}  // namespace kiv::core::codec

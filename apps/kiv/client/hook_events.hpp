// The host hook protocol: one lifecycle event of a host conversation as JSON
// on standard input, answered with one JSON document. The event is read and
// checked here; the runtime answers it (runtime/client_hooks/hook_operations.hpp)
// and its answer is printed in the form the host reads. Only the members named
// here are read; transcripts never are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/client_hooks/hook_operations.hpp"

namespace kiv::cli::client {

inline constexpr size_t kMaxEventBytes = 1048576;
using runtime::client_hooks::CompactionInput;
using runtime::client_hooks::delivery_key;
using runtime::client_hooks::HookDelivery;
using runtime::client_hooks::kAdditionalContextBudget;

// Reads `fd` to its end, at most one byte past the cap: InvalidInput "client
// event exceeds 1 MiB" beyond it, Io on a failed read.
core::Result<std::string> read_event_input(int fd);

// None for null; InvalidInput "invalid kiv_compaction host envelope" for a
// value that is not {observation, policy}.
core::Result<std::optional<CompactionInput>> read_compaction_input(const core::Json& value);

// The event `input`, delivered for `work` by a host of dialect `client` to the
// project at the canonical `root`, read and checked: its JSON, its
// conversation id and dialect, its name, its working directory inside the
// project and the compaction it reports.
core::Result<HookDelivery> read_hook_delivery(const std::filesystem::path& root, const std::string& client,
                                              const std::string& work, std::string_view input);

// The answer to one delivered event, with its `kiv` member.
struct HookAnswer {
  std::string event;  // the event's name
  core::Json answer;
};

// The whole answer to the delivered event, as the runtime gave it.
HookAnswer hook_answer(const HookDelivery& delivery, runtime::client_hooks::HookOutcome outcome);

// The answer as the host reads it: without `kiv`. Codex checks each event's
// answer against a closed schema: after PostCompact it takes no hook output
// (the context after a compaction reaches it at its SessionStart of source
// "compact"), and at Interrupt no `continue` either.
core::Json host_answer(std::string_view client, HookAnswer answer);

}  // namespace kiv::cli::client

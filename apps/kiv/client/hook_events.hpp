// The host hook protocol: one lifecycle event of a host conversation as JSON
// on standard input, answered with one JSON document. A context event
// (SessionStart, PostCompact) gives the agent its working context; a
// checkpoint event (PreCompact, Stop, SessionEnd, Interrupt) saves the
// conversation's continuity as one checkpoint per delivery, so a host that
// repeats a delivery gets the same answer and no second checkpoint. Only the
// members named here are read; transcripts never are.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::cli::client {

inline constexpr size_t kMaxEventBytes = 1048576;
inline constexpr uint64_t kAdditionalContextBudget = 10000;

// The host's report of a compaction it made, carried as `kiv_compaction`.
struct CompactionInput {
  core::compaction::CompactionObservation observation;
  core::compaction::CompactionPolicy policy;
};

// Reads `fd` to its end, at most one byte past the cap: InvalidInput "client
// event exceeds 1 MiB" beyond it, Io on a failed read.
core::Result<std::string> read_event_input(int fd);

// None for null; InvalidInput "invalid kiv_compaction host envelope" for a
// value that is not {observation, policy}.
core::Result<std::optional<CompactionInput>> read_compaction_input(const core::Json& value);

// The delivery key: SHA-256 hex of the compact JSON of
// [client, session, event, turn_id, trigger, stop_hook_active,
//  progress_revision, [[source id, fingerprint, freshness]…], work revision].
std::string delivery_key(const core::Json& parts);

// The answer to one delivered event, with its `kiv` member.
struct HookAnswer {
  std::string event;  // the event's name
  core::Json answer;
};

// The whole answer to the event `input`, delivered for `work` by a host of
// dialect `client` to the project at the canonical `root`. A checkpoint event
// of a conversation that has no binding yet (one that never started, such as
// a Codex run that only ends) is answered with nothing saved and nothing
// started: there is no context it could have continued.
core::Result<HookAnswer> handle_hook_event(const std::filesystem::path& root, const std::string& client,
                                           const std::string& work, std::string_view input);

// The answer as the host reads it: without `kiv`. Codex checks each event's
// answer against a closed schema: after PostCompact it takes no hook output
// (the context after a compaction reaches it at its SessionStart of source
// "compact"), and at Interrupt no `continue` either.
core::Json host_answer(std::string_view client, HookAnswer answer);

}  // namespace kiv::cli::client

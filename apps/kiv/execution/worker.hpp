// The supervisor of one managed execution: this program started by
// `execution run` as `execution worker <id>`. It records its start, creates
// the execution's folder and logs, starts the command with its output in
// those logs, answers liveness probes on a loopback port while the command
// runs, and when the command has ended (or could not start) writes
// `result.json` atomically and records the end. It never stops the command
// and prints nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "runtime/operations/execution_handlers.hpp"
#include "store/executions/execution_record.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::cli::execution {

// The lock folder of the execution commands, below `.kiv`.
inline constexpr std::string_view kLockFolder = "executions";

// A prober's question: is this the worker of that execution, with that nonce?
struct ExecutionProbe {
  std::string execution_id;  // ULID
  std::string nonce;         // ULID
};

// Supervises execution `id` of the project at the canonical `root`, which
// `handler` finds. A second worker, or one for an external or already
// dispatched execution, waits for the first one's lock and then does nothing.
core::Status run_worker(
    const std::filesystem::path& root, const std::string& id,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionWorker> handler);

// Writes `result.json` in the open execution folder through `result.pending`
// (flushed, then renamed, so a reader sees no file or a complete one), then
// records the end in the store.
core::Status write_result_record(store::opening::StoreHandle& store, const std::string& project_id,
                                 int folder, const store::executions::ExecutionResult& result);

}  // namespace kiv::cli::execution

namespace kiv::core::codec {
KIV_RECORD(cli::execution::ExecutionProbe);
}  // namespace kiv::core::codec

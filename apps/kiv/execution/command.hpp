// `kiv execution`: registering an operation at most once per key and reading
// the recorded executions back. Every subcommand but the worker prints one
// pretty JSON object, with or without `--json`.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "kiv/execution/execution_command.hpp"
#include "kiv/frame/dispatch.hpp"
#include "store/executions/execution_record.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::cli::execution {

// The lock folder of the execution commands, below `.kiv`.
inline constexpr std::string_view kLockFolder = "executions";

struct PreparedExecution {
  store::executions::Execution execution;
  bool created = false;  // false: the key already belonged to this very operation
};

// The largest report file `execution report` reads.
inline constexpr uint64_t kMaxExternalReportBytes = 1048576;

// What any reading failure of a report file becomes; the reader's detail is dropped.
core::Error invalid_report_error();

// The same operation: texts byte for byte, executor, argument vectors and references.
bool intent_equals(const store::executions::ExecutionIntent& a, const store::executions::ExecutionIntent& b);

// Under the key's runtime lock: `.kiv/executions/.gitignore` made once, the
// project refreshed, and the key's execution returned when it is this
// session's work, branch and intent, or a new one registered. SourceConflict
// when the key belongs to another operation.
core::Result<PreparedExecution> prepare_execution(const std::filesystem::path& root,
                                                  const std::string& session_id,
                                                  const store::executions::ExecutionIntent& intent);

// register_execution under the revision retry.
core::Result<store::executions::Execution> register_with_retry(
    store::opening::StoreHandle& store, const std::string& project_id, const std::string& session_id,
    const store::executions::ExecutionIntent& intent);

// The handler of every built subcommand; `--project` is made canonical first.
core::Status run_execution(Frame& frame, const ExecutionCommand& command);

}  // namespace kiv::cli::execution

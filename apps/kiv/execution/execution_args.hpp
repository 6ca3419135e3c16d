// The records of `kiv execution` that its lines are read into and its
// renderers take; `run` and `register` read the runtime's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "runtime/execution/execution_operations.hpp"

namespace kiv::cli::execution {

namespace execution_args {
using Run = runtime::execution::ExecutionRunArgs;
using Register = runtime::execution::ExecutionRegisterArgs;
struct Report {
  std::string input;
  uint64_t expected_revision = 0;
};
struct ReportStatus {
  std::string key;
};
struct List {
  std::optional<std::string> work;
};
struct Show {
  std::string id;  // ULID
};
struct Inspect {
  std::string id;  // ULID
};
struct Worker {
  std::string id;  // ULID
};
}  // namespace execution_args

}  // namespace kiv::cli::execution

namespace kiv::core::codec {
KIV_RECORD(cli::execution::execution_args::Report);
KIV_RECORD(cli::execution::execution_args::ReportStatus);
KIV_RECORD(cli::execution::execution_args::List);
KIV_RECORD(cli::execution::execution_args::Show);
KIV_RECORD(cli::execution::execution_args::Inspect);
KIV_RECORD(cli::execution::execution_args::Worker);
}  // namespace kiv::core::codec

// The argument records of the project's read tools, one field per argument in
// the order of their array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::mcp::args {

// Every listing shows at least one entry; the ready queue's default and
// bound are the command line's.
inline constexpr uint64_t kMinListLimit = 1;
inline constexpr uint64_t kDefaultReadyLimit = runtime::status::kDefaultReadyLimit;
inline constexpr uint64_t kDefaultSearchLimit = 10;
inline constexpr uint64_t kDefaultGraphLimit = 100;

struct StatusArgs {
  std::optional<std::string> view;
  std::vector<std::string> work;
  std::optional<std::string> goal;
  std::optional<std::string> milestone;
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;
  bool operator==(const StatusArgs&) const = default;
};

struct ReadyArgs {
  std::optional<std::string> branch;
  uint64_t limit = kDefaultReadyLimit;
  bool operator==(const ReadyArgs&) const = default;
};

struct WorkArgs {
  std::string work;
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;
  bool operator==(const WorkArgs&) const = default;
};

// The compile tool reads the command line's record (its keys are the tool's).
using ContextArgs = runtime::working_context::CompileInput;

struct SearchArgs {
  std::optional<std::string> text;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> work;
  uint64_t limit = kDefaultSearchLimit;
  bool operator==(const SearchArgs&) const = default;
};

struct WorkGraphRequest {
  std::vector<std::string> roots;
  std::optional<std::string> branch;
  uint64_t limit = kDefaultGraphLimit;
  bool operator==(const WorkGraphRequest&) const = default;
};

struct AssessManagementRequest {
  std::string work;
  std::optional<std::string> branch;
  bool operator==(const AssessManagementRequest&) const = default;
};

struct PrepareWorkRequest {
  std::string work;
  std::optional<std::string> session;  // ULID
  std::optional<std::string> branch;
  std::vector<std::string> goals;
  std::optional<std::string> source_sha;
  std::optional<uint64_t> budget;
  bool operator==(const PrepareWorkRequest&) const = default;
};

// The status, ready and prepare tools read records of their own, in the
// tools' array order and with the names they publish (the prepare tool's
// `goals` is the command line's `goal`); these are the one mapping from each
// to the operation's own record, whose defaults fill what the tool does not take.
runtime::status::StatusInput status_input_of(const StatusArgs& asked);
runtime::status::ReadyInput ready_input_of(const ReadyArgs& asked);
// `response_view` is what the executor left of the tool's: "action" or none.
runtime::workflow::PrepareArgs prepare_args_of(const PrepareWorkRequest& asked,
                                               std::optional<std::string> response_view);

}  // namespace kiv::mcp::args

namespace kiv::core::codec {
KIV_RECORD(mcp::args::StatusArgs);
KIV_RECORD(mcp::args::ReadyArgs);
KIV_RECORD(mcp::args::WorkArgs);
KIV_RECORD(mcp::args::SearchArgs);
KIV_RECORD(mcp::args::WorkGraphRequest);
KIV_RECORD(mcp::args::AssessManagementRequest);
KIV_RECORD(mcp::args::PrepareWorkRequest);
}  // namespace kiv::core::codec

// What `context delta`, `context compile`, `context bootstrap` and `branch
// context` are asked: the records the command line reads its options into,
// one member per option, and the request of the context library each one
// becomes. The `kiv_context_compile` tool reads its arguments into the same
// compile record; where it publishes other names (the plural lists) the
// record's keys are the tool's and the command line's options name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/delta/work_delta.hpp"
#include "context/request/context_request.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::working_context {

// The baseline is a checkpoint or a revision, never both.
struct DeltaInput {
  std::optional<std::string> work;
  std::optional<std::string> session;  // ULIDs, upper case
  std::optional<std::string> agent;
  std::optional<std::string> checkpoint;
  std::optional<uint64_t> after_revision;
  uint64_t event_limit = kiv::context::delta::kDefaultEventLimit;
  uint64_t entity_limit = kiv::context::delta::kDefaultEntityLimit;
  bool operator==(const DeltaInput&) const = default;
};

// An absent path or tag list is "not given"; an absent goal list is empty. A
// tool call may give the intent and the budget as null: the defaults.
struct CompileInput {
  std::optional<std::string> work;
  std::optional<std::string> session;
  bool detached = false;
  std::optional<std::string> agent;
  std::optional<std::string> branch;  // a ULID, upper case
  std::vector<std::string> goal;
  std::optional<std::vector<std::string>> path;
  std::optional<std::vector<std::string>> tag;
  std::optional<std::string> source_sha;
  std::optional<std::string> intent = std::string(kiv::context::request::kDefaultIntent);
  std::optional<uint64_t> budget = kiv::context::kDefaultTokenBudget;
  std::optional<std::string> checkpoint;
  std::optional<uint64_t> after_revision;
  bool operator==(const CompileInput&) const = default;
};

struct BootstrapInput {
  std::optional<std::string> work;
  std::optional<std::string> session;
  std::optional<std::string> agent;
  uint64_t budget = kiv::context::bootstrap::kDefaultBudget;
  bool operator==(const BootstrapInput&) const = default;
};

// `branch context`: the compile options, less the branch (its reference) and
// the baseline (the fork), which its grammar does not offer.
struct BranchContextCommandInput {
  std::string reference;
  CompileInput context;
  bool operator==(const BranchContextCommandInput&) const = default;
};

// The checkpoint when given, else the revision, else the automatic baseline.
kiv::context::request::DeltaBaseline delta_baseline(const std::optional<std::string>& checkpoint,
                                                    const std::optional<uint64_t>& after_revision);

// The requests of the context library; a null intent or budget is the default.
kiv::context::request::ContextRequest context_request(const CompileInput& input);
kiv::context::delta::DeltaRequest delta_request(const DeltaInput& input);
kiv::context::bootstrap::BootstrapRequest bootstrap_request(const BootstrapInput& input);

}  // namespace kiv::runtime::working_context

namespace kiv::core::codec {
KIV_RECORD(runtime::working_context::DeltaInput);
KIV_RECORD(runtime::working_context::CompileInput);
KIV_RECORD(runtime::working_context::BootstrapInput);
KIV_RECORD(runtime::working_context::BranchContextCommandInput);
}  // namespace kiv::core::codec

// The line of work a context runs on: the project's main line or one work
// branch, with its fork point, its creation receipt's Git observation and two
// fixed statements on how sources and runtime state relate to branches. Also
// the gate that refuses a branch that is not active or whose row is unsound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/reads/context_reads.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"

namespace kiv::context::branch {

inline constexpr std::string_view kSourceBasis =
    "shared_current_sources; git_ref is a creation observation, not a frozen source snapshot";
inline constexpr std::string_view kRuntimeScope =
    "exact_branch; no parent or sibling runtime inheritance; delta never precedes fork";

struct BranchContext {
  std::optional<std::string> branch_id;
  std::string name = "main";
  std::optional<std::string> parent_branch_id;
  std::optional<uint64_t> branch_revision;
  uint64_t fork_project_revision = 0;
  std::optional<std::string> creation_event_id;
  std::optional<std::string> git_ref;
  std::optional<core::GitRefBinding> git_binding;
  std::string source_basis{kSourceBasis};
  std::string runtime_scope{kRuntimeScope};
  bool operator==(const BranchContext&) const = default;
};

// The main line when no branch is given (the store is not read); otherwise the
// checked branch, which must be active and fork at or before the project revision.
core::Result<BranchContext> resolve_branch_context(reads::ContextReads& store,
                                                   const reads::ProjectRecord& project,
                                                   const std::optional<std::string>& branch_id);

// Json "path contains invalid UTF-8 characters" when the binding's repository root is not UTF-8.
core::Result<core::Json> serialize_branch_context(const BranchContext& context);

}  // namespace kiv::context::branch

namespace kiv::core::codec {
KIV_RECORD(context::branch::BranchContext);
}  // namespace kiv::core::codec

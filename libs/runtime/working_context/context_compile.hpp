// `context compile`, which both programs run: the revision-bound compiled
// context of one work item. The programs reach a named branch in different
// ways and only a tool answers the continuity of the context's session; the
// request names both differences.
#pragma once

#include <optional>
#include <vector>

#include "context/compile/compiled_context.hpp"
#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::runtime::working_context {

// How the compile reaches the branch its input names.
enum class BranchRoad {
  // The request selects the branch by its id, with the baseline the input asks.
  Selected,
  // The branch (a name or an id) is compiled as its delta from its fork.
  FromFork,
};

struct ContextCompileRequest {
  CompileInput input;
  BranchRoad branch = BranchRoad::Selected;
  // Whether the waits of the context's session lineage are read beside it.
  bool continuity = false;
};

struct CompiledWorkContext {
  kiv::context::compile::CompiledContext context;
  // Asked for continuity and the context belongs to a session: the lineage's
  // waits for a user's reply, newest first.
  std::optional<std::vector<core::session::McpWait>> waits;
};

core::Result<CompiledWorkContext> compile_work_context(const OpenedRead& read,
                                                       const ContextCompileRequest& request);

}  // namespace kiv::runtime::working_context

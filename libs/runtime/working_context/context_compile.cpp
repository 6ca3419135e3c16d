/*
 * Compiles the context of one work item along one of two branch roads and, when asked, adds the
 * waits of the session that the context belongs to. The compile has to come first, because the
 * session id is taken from its result and not from the input.
 */
#include "runtime/working_context/context_compile.hpp"

#include <utility>

#include "context/compile/compile_context.hpp"
#include "store/resume/session_lineage.hpp"

namespace kiv::runtime::working_context {

core::Result<CompiledWorkContext> compile_work_context(const OpenedRead& read,
                                                       const ContextCompileRequest& request) {
  kiv::context::request::ContextRequest asked = context_request(request.input);
  // From its fork the branch is the named one, never the one the request would select.
  const bool from_fork = request.branch == BranchRoad::FromFork;
  if (from_fork) asked.branch_id.reset();
  CompiledWorkContext compiled;
  KIV_TRY_ASSIGN(
      compiled.context,
      from_fork && request.input.branch
          ? kiv::context::compile::compile_branch_context(read.store, read.root, *request.input.branch, asked,
                                                          proven_sources(read))
          : kiv::context::compile::compile_context(read.store, read.root, asked, proven_sources(read)));
  // `waits` stays unset when nothing was asked or there is no session, so callers can tell that
  // from a lineage that was read and has none.
  if (request.continuity && compiled.context.session_id) {
    KIV_TRY_ASSIGN(compiled.waits, store::resume::lineage_pending_waits(read.store, read.project.id,
                                                                        *compiled.context.session_id));
  }
  return compiled;
}

}  // namespace kiv::runtime::working_context

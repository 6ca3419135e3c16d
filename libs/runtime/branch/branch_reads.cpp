/*
 * Answers the branch read commands by turning their arguments into calls on the store and the
 * context compilers. Listing and showing use a read the caller has already opened; showing
 * resolves the selector first and then takes one of two paths, the close plan or the verified
 * branch. The two compilations pass the selector on as given, with the project root.
 */
#include "runtime/branch/branch_reads.hpp"

#include <cstdint>
#include <utility>

#include "context/compile/compile_context.hpp"
#include "context/delta/run_delta.hpp"
#include "context/delta/store_delta_reads.hpp"
#include "store/branch/branch_receipts.hpp"

namespace kiv::runtime::branch {

// With 64-bit arguments, for example, an offset of 18446744073709551615 reaches the store as -1.
core::Result<store::branch::BranchListPage> list_work_branches(const OpenedRead& read,
                                                               const BranchListArgs& args) {
  // A number past the signed range reads as negative, which the store refuses.
  return store::branch::list_branches(read.store, read.project.id, args.status,
                                      static_cast<int64_t>(args.offset), static_cast<int64_t>(args.limit));
}

core::Result<ShownBranch> show_work_branch(const OpenedRead& read, const BranchShowArgs& args) {
  ShownBranch shown;
  KIV_TRY_ASSIGN(shown.branch_id, select_branch(read, args.reference));
  if (args.close_plan) {
    // Main is recognised by having no id, so this check must come before the dereference in the
    // preview call.
    if (!shown.branch_id)
      return core::fail(core::Error::invalid_input("main cannot close; select a work branch"));
    KIV_TRY_ASSIGN(shown.close_plan,
                   store::branch_close::preview_branch_close(read.store, read.project.id, *shown.branch_id));
    return shown;
  }
  // For main the result goes back with all its fields empty, which is an answer and not an error.
  if (shown.branch_id) {
    KIV_TRY_ASSIGN(shown.branch,
                   store::branch::load_branch_checked(read.store, read.project.id, *shown.branch_id));
  }
  return shown;
}

core::Result<context::compile::CompiledContext> compile_branch_work_context(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const working_context::BranchContextCommandInput& args) {
  return context::compile::compile_branch_context(store, project_root, args.reference,
                                                  working_context::context_request(args.context));
}

core::Result<context::delta::BranchDelta> compile_work_branch_delta(store::opening::StoreHandle& store,
                                                                    const std::filesystem::path& project_root,
                                                                    const BranchDeltaArgs& args) {
  // The compiler is handed snapshot reads built from the store rather than the store handle
  // itself, and the command's limits and filters are passed on unchanged.
  return context::delta::compile_branch_delta(project_root, args.reference,
                                              {.work_item_key = args.work,
                                               .agent_id = args.agent,
                                               .session_id = args.session,
                                               .event_limit = args.event_limit,
                                               .entity_limit_per_source = args.entity_limit},
                                              context::delta::store_delta_snapshot(store));
}

}  // namespace kiv::runtime::branch

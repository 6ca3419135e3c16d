#include "kiv-mcp/operations/transition_tool.hpp"

#include <fmt/format.h>

#include <string>
#include <tuple>
#include <utility>

#include "core/codec/record.hpp"
#include "core/work_action/work_action.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "runtime/opened_write.hpp"

namespace kiv::mcp::operations {

core::Status check_transition_arguments(const args::TransitionArgs& a) {
  using core::WorkAction;
  using core::work_action::kMaxActionTextBytes;
  using core::work_action::require_bounded_text;
  if (a.action != core::WorkAction::Complete) {
    if (a.completion)
      return core::fail(core::Error::invalid_input("only complete accepts completion bindings"));
    // The fields each action's patch may carry, refused here in the words the patch's own check uses, so
    // that an identified call learns it before its receipt.
    for (const auto& [given, field, allowed] :
         {std::tuple{a.summary.has_value(), "summary", a.action == core::WorkAction::Progress},
          std::tuple{a.blocker.has_value(), "blocker", a.action == core::WorkAction::Block}})
      if (given && !allowed)
        return core::fail(
            core::Error::invalid_input(fmt::format("field {} is not authorized by this work action", field)));
    // The texts the action's patch needs, in the words and the order of the patch's own checks.
    KIV_TRY(require_bounded_text(a.reason, kMaxActionTextBytes, "reason"));
    if (a.action == WorkAction::Progress || a.action == WorkAction::Unblock || a.action == WorkAction::Reopen)
      return require_bounded_text(a.next_action, kMaxActionTextBytes, "next_action");
    if (a.action == WorkAction::Block) return require_bounded_text(a.blocker, kMaxActionTextBytes, "blocker");
    return {};
  }
  if (a.next_action || a.summary || a.blocker)
    return core::fail(
        core::Error::invalid_input("complete uses only reason and completion bindings, not progress fields"));
  if (!a.completion)
    return core::fail(core::Error::evidence_missing("complete requires an acceptance-to-evidence mapping"));
  if (core::codec::to_text(*a.completion).size() > kMaxCompletionMappingBytes)
    return core::fail(core::Error::invalid_input("completion mapping exceeds 64 KiB"));
  KIV_TRY(require_bounded_text(a.reason, kMaxActionTextBytes, "reason"));
  return {};
}

core::Result<hub::ToolResult> work_transition(
    const std::filesystem::path& root, args::TransitionArgs a,
    const store::opening::McpOperationContext* identified,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkTransition> handler) {
  // The runtime compares the revision and the source's freshness in its own write.
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, runtime::open_write_store(database, identified));
  KIV_TRY(check_transition_arguments(a));
  KIV_TRY_ASSIGN(const runtime::proposal::ProposalApplyResponse response,
                 handler(store, root,
                         {.session_id = std::move(a.session),
                          .work = std::move(a.work),
                          .action = a.action,
                          .reason = std::move(a.reason),
                          .next_action = std::move(a.next_action),
                          .summary = std::move(a.summary),
                          .blocker = std::move(a.blocker),
                          .completion = std::move(a.completion),
                          .expected_revision = a.expected_revision}));
  // A failed application still recorded its proposal; the answer reports the
  // failure as an error result that carries what was recorded.
  KIV_TRY_ASSIGN(core::Json value, runtime::proposal::serialize_apply_response(response));
  return hub::ToolResult::of_object(std::move(value), response.error.has_value());
}

}  // namespace kiv::mcp::operations

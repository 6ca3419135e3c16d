#include "kiv-mcp/operations/transition_tool.hpp"

#include <string>

#include "core/codec/record.hpp"
#include "kiv-mcp/project/store_access.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::operations {

core::Result<hub::ToolResult> work_transition(const std::filesystem::path& root, args::TransitionArgs a) {
  // The runtime compares the revision and the source's freshness in its own write.
  KIV_TRY_ASSIGN(const std::filesystem::path database, project::resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  if (a.action != core::WorkAction::Complete) {
    if (a.completion)
      return core::fail(core::Error::invalid_input("only complete accepts completion bindings"));
  } else {
    if (a.next_action || a.summary || a.blocker)
      return core::fail(core::Error::invalid_input(
          "complete uses only reason and completion bindings, not progress fields"));
    if (!a.completion)
      return core::fail(core::Error::evidence_missing("complete requires an acceptance-to-evidence mapping"));
    const std::string mapping = core::codec::to_text(*a.completion);
    if (mapping.size() > kMaxCompletionMappingBytes)
      return core::fail(core::Error::invalid_input("completion mapping exceeds 64 KiB"));
  }
  return core::fail(core::Error::unsupported_op("kiv_work_transition"));
}

}  // namespace kiv::mcp::operations

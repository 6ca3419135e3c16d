#include "kiv-mcp/program/write_arguments.hpp"

#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/lifecycle/session_args.hpp"
#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/operations/transition_tool.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"

namespace kiv::mcp::program {
namespace {

template <class T>
core::Status reads_as(const core::Json& arguments) {
  KIV_TRY(args::read_tool_arguments<T>(arguments));
  return {};
}

}  // namespace

core::Status check_write_arguments(const tools::CalledTool& tool, const core::Json& arguments) {
  using tools::Operation;
  const std::optional<Operation> operation = tool.operation();
  if (!operation) return {};
  switch (*operation) {
    case Operation::WorkTransition: {
      KIV_TRY_ASSIGN(const args::TransitionArgs a,
                     args::read_tool_arguments<args::TransitionArgs>(arguments));
      return operations::check_transition_arguments(a);
    }
    case Operation::WorkManage:
      return reads_as<args::ManageWorkRequest>(arguments);
    case Operation::EventAppend:
      return reads_as<runtime::operations::InputOf<Operation::EventAppend>>(arguments);
    case Operation::EvidenceAdd:
      return reads_as<runtime::operations::InputOf<Operation::EvidenceAdd>>(arguments);
    case Operation::SessionStart:
      return reads_as<runtime::operations::InputOf<Operation::SessionStart>>(arguments);
    case Operation::SessionCheckpoint: {
      KIV_TRY(lifecycle::read_checkpoint(arguments));
      return {};
    }
    case Operation::SessionEnd: {
      KIV_TRY(lifecycle::read_end(arguments));
      return {};
    }
    case Operation::SessionResume:
      return reads_as<runtime::operations::InputOf<Operation::SessionResume>>(arguments);
    case Operation::SessionClaim:
      return reads_as<lifecycle::Claim>(arguments);
    case Operation::SessionWait:
      return reads_as<args::Wait>(arguments);
    case Operation::SessionReply:
      return reads_as<args::Reply>(arguments);
    case Operation::SourceReindex:
      return reads_as<runtime::operations::InputOf<Operation::SourceReindex>>(arguments);
    case Operation::SessionCompactionObserve: {
      KIV_TRY(args::read_observe_arguments(arguments));
      return {};
    }
    case Operation::SessionCompactionDefer:
      return reads_as<runtime::operations::InputOf<Operation::SessionCompactionDefer>>(arguments);
    default:
      return {};
  }
}

}  // namespace kiv::mcp::program

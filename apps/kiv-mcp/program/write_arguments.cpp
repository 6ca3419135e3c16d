/*
 * Picks a record type by the called tool's operation and reads the JSON arguments into it, so a
 * failed read becomes the returned status. For a transition, evidence, a session start and a
 * session resume, the record then goes on to a rule check that can still refuse it. For the other
 * listed operations a successful read is the whole check. The records are dropped at the end, so
 * the caller gets a status and no parsed value.
 */
#include "kiv-mcp/program/write_arguments.hpp"

#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/lifecycle/session_args.hpp"
#include "kiv-mcp/lifecycle/session_tools.hpp"
#include "kiv-mcp/operations/record_tools.hpp"
#include "kiv-mcp/operations/transition_tool.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_resume.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/sessions/session_lifecycle.hpp"

namespace kiv::mcp::program {
namespace {

// Keeps only the outcome of reading the arguments as T: a failed read returns its error from here,
// and a good record is discarded.
template <class T>
core::Status reads_as(const core::Json& arguments) {
  KIV_TRY(args::read_tool_arguments<T>(arguments));
  return {};
}

}  // namespace

core::Status check_write_arguments(const tools::CalledTool& tool, const core::Json& arguments) {
  using tools::Operation;
  const std::optional<Operation> operation = tool.operation();
  // A tool without an operation has no record to read, so it passes.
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
    // The record is not const here, unlike in the neighbouring cases, because it is moved into the
    // draft, which is built only to be checked.
    case Operation::EvidenceAdd: {
      KIV_TRY_ASSIGN(
          runtime::records::EvidenceAddInput a,
          args::read_tool_arguments<runtime::operations::InputOf<Operation::EvidenceAdd>>(arguments));
      return store::evidence::check_evidence_draft(operations::evidence_draft(std::move(a), std::nullopt));
    }
    case Operation::SessionStart: {
      KIV_TRY_ASSIGN(
          const runtime::session::SessionStartArgs a,
          args::read_tool_arguments<runtime::operations::InputOf<Operation::SessionStart>>(arguments));
      return store::sessions::check_start_request(runtime::session::start_request(a, std::nullopt));
    }
    case Operation::SessionCheckpoint: {
      KIV_TRY(lifecycle::read_checkpoint(arguments));
      return {};
    }
    case Operation::SessionEnd: {
      KIV_TRY(lifecycle::read_end(arguments));
      return {};
    }
    case Operation::SessionResume: {
      KIV_TRY_ASSIGN(
          const runtime::session::ResumeInput a,
          args::read_tool_arguments<runtime::operations::InputOf<Operation::SessionResume>>(arguments));
      return runtime::session::check_resume_request(runtime::session::resume_request(a));
    }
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
    // Each operation without a case above ends here with its arguments accepted unread. A new
    // write that needs this check must get its own case, and because of this default the usual
    // switch warning will not report a missing one.
    default:
      return {};
  }
}

}  // namespace kiv::mcp::program

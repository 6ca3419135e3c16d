/*
 * Builds the thirteen project tool records that stand outside any group and gathers them into two
 * ordered lists, one of eight and one of five. Each builder pairs an operation with the text shown
 * to clients, the input schema generated for that same operation and a flag, and lets
 * operation_tool make the record. No tool name is passed, so the operation is what ties a record
 * to its name. The builders are independent of each other; only the two list functions fix an
 * order.
 */
#include "kiv-mcp/schema/project_tools.hpp"

#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {

// The description is part of the announced record, so changing one word of it also changes the
// golden text. The pieces are joined without a separator, which is why each line but the last ends
// in a space.
Tool project_status_tool() {
  return operation_tool(
      tools::Operation::Status,
      "Daily action queue: continue, claimable, waiting, blocked; history is aggregated. Use "
      "view=full for earlier diagnostics. Explicit source_sha verifies reports. Reindex changed "
      "sources first; this query never writes.",
      generated_input_schema(tools::Operation::Status), false);
}

Tool work_ready_tool() {
  return operation_tool(
      tools::Operation::Ready,
      "Read work eligible for a new claim. Active/in-progress work is excluded; blocked_total means "
      "not selectable. Use kiv_project_status for continuation and waiting.",
      generated_input_schema(tools::Operation::Ready), false);
}

// Operation and tool names do not always match: WorkShow is announced as kiv_work_get. The same
// goes for EvidenceAdd, which becomes kiv_evidence_record.
Tool work_get_tool() {
  return operation_tool(tools::Operation::WorkShow,
                        "Read one work item, exact acceptance, dependencies and decision/evidence summaries.",
                        generated_input_schema(tools::Operation::WorkShow), false);
}

Tool context_compile_tool() {
  return operation_tool(
      tools::Operation::ContextCompile,
      "Compile the existing L1 context contract within budget. Incomplete context returns its gaps "
      "with isError. Explicit branch uses fork delta.",
      generated_input_schema(tools::Operation::ContextCompile), false);
}

// The only builder here that passes true as the last argument, and the only record of these
// thirteen announced with destructiveHint set.
Tool work_transition_tool() {
  return operation_tool(
      tools::Operation::WorkTransition,
      "Apply one source work action through domain revision/fingerprint/claim gates. Complete "
      "requires every criterion's evidence mapping. Start sessions/claims via CLI.",
      generated_input_schema(tools::Operation::WorkTransition), true);
}

// False in the last position does not mean read-only. This tool writes, and its record says so
// with readOnlyHint false; the flag only keeps it from being announced as destructive.
Tool event_append_tool() {
  return operation_tool(
      tools::Operation::EventAppend,
      "Append a bounded generic event. Reserved lifecycle events require their domain operation; "
      "payload is data, never executed.",
      generated_input_schema(tools::Operation::EventAppend), false);
}

Tool evidence_record_tool() {
  return operation_tool(
      tools::Operation::EvidenceAdd,
      "Record evidence bindings and report reference. Verification fields are caller assertions; no "
      "report command is executed.",
      generated_input_schema(tools::Operation::EvidenceAdd), false);
}

Tool search_tool() {
  return operation_tool(
      tools::Operation::Search,
      "Search bounded summaries with structured filters. Search cache is built only in RAM; event "
      "payloads and file bodies are excluded.",
      generated_input_schema(tools::Operation::Search), false);
}

// The order in the text is part of the contract told to clients: the checkpoint is saved first and
// the wait second, so a stored wait has a checkpoint before it.
Tool session_wait_tool() {
  return operation_tool(
      tools::Operation::SessionWait,
      "Save a checkpoint with caller-supplied progress and consumed context hash, then persist a "
      "user-input wait. The host collects input; KIV does not start a new model turn.",
      generated_input_schema(tools::Operation::SessionWait), false);
}

Tool session_reply_tool() {
  return operation_tool(
      tools::Operation::SessionReply,
      "Record a user reply or explicit cancellation reason for this client's wait. Does not execute "
      "work. Query the session and compile current context before continuing.",
      generated_input_schema(tools::Operation::SessionReply), false);
}

// Read-only counterpart of the recover tool below: this one reports an unknown outcome and leaves
// it as it is, while recovery may settle it and therefore also asks for expected_revision.
Tool operation_get_tool() {
  return operation_tool(
      tools::Operation::OperationGet,
      "Read this client's durable request outcome and exactly correlated domain receipts, including "
      "after disconnect or restart. A started request has unknown outcome; never replay it "
      "automatically.",
      generated_input_schema(tools::Operation::OperationGet), false);
}

Tool operation_recover_tool() {
  // A plain string: this tool names an earlier request, so it takes none of the
  // bounds the catalogue gives the request id of other writing tools.
  return operation_tool(
      tools::Operation::OperationRecover,
      "Recover an unknown request only from its correlated committed terminal domain receipt. Never "
      "re-executes the operation; a request no event carries is settled not committed once no server runs "
      "it, and partial receipts stay unknown. Compile fresh context after recovery.",
      generated_input_schema(tools::Operation::OperationRecover), false);
}

Tool source_reindex_tool() {
  return operation_tool(
      tools::Operation::SourceReindex,
      "Explicitly refresh this registered project's source projections after authoritative files "
      "change. Does not edit source files; partial failures remain visible.",
      generated_input_schema(tools::Operation::SourceReindex), false);
}

// The push order is the order in which clients see the records, and the golden text depends on it.
// A tool added here also needs its place in the test's name list and golden, and the reserve
// raised to match.
std::vector<Tool> project_and_query_tools() {
  std::vector<Tool> tools;
  tools.reserve(8);
  tools.push_back(project_status_tool());
  tools.push_back(work_ready_tool());
  tools.push_back(work_get_tool());
  tools.push_back(context_compile_tool());
  tools.push_back(work_transition_tool());
  tools.push_back(event_append_tool());
  tools.push_back(evidence_record_tool());
  tools.push_back(search_tool());
  return tools;
}

// Kept apart from the first list because these records do not follow it directly: the session
// tools come in between, so the catalogue needs two runs it can place separately.
std::vector<Tool> wait_and_receipt_tools() {
  std::vector<Tool> tools;
  tools.reserve(5);
  tools.push_back(session_wait_tool());
  tools.push_back(session_reply_tool());
  tools.push_back(operation_get_tool());
  tools.push_back(operation_recover_tool());
  tools.push_back(source_reindex_tool());
  return tools;
}

}  // namespace kiv::mcp::schema

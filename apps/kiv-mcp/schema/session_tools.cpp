/*
 * Builds the seven session tool records that the catalogue lists. Each builder pairs one operation
 * with its description and the schema generated for that same operation, and session_tools
 * collects the results in a fixed order. No property is written here: a change to an argument
 * belongs in the record or its notes.
 */
#include "kiv-mcp/schema/session_tools.hpp"

#include <cstdint>
#include <utility>

#include "kiv-mcp/schema/tool_inputs.hpp"

namespace kiv::mcp::schema {
namespace {

// The operation is named twice, once for the record and once for its schema, and the two must
// agree. The descriptions are compared byte for byte by the session tools' test, so a new wording
// needs its expected text changed as well.
Tool start_tool() {
  return operation_tool(
      tools::Operation::SessionStart,
      "Atomically bind this client's conversation to work; optionally claim. Identical bindings reuse "
      "the session. Inspect current claims/status.",
      generated_input_schema(tools::Operation::SessionStart), false);
}

// Announced as read-only, unlike start, although both pass the same false; the hint therefore
// follows from the operation.
Tool session_get_tool() {
  return operation_tool(
      tools::Operation::SessionShow,
      "Read session, binding, claims, checkpoints, interrupted saves and successor. Runtime-only; "
      "available with stale sources.",
      generated_input_schema(tools::Operation::SessionShow), false);
}

Tool list_tool() {
  return operation_tool(
      tools::Operation::SessionList,
      "List this client's persistent sessions newest first. Use next_before_revision to read older "
      "entries; transport connections are not work sessions.",
      generated_input_schema(tools::Operation::SessionList), false);
}

// The literals join with nothing between them, so each piece needs its trailing space.
Tool checkpoint_tool() {
  return operation_tool(
      tools::Operation::SessionCheckpoint,
      "Save actual progress, including failures and context gaps, without changing source "
      "work. Never invent a "
      "context hash. expected_revision is the project revision, not session.revision. Supply "
      "agent to record an "
      "unverified caller declaration; changing agents requires kiv_session_resume. Omission "
      "retains compatibility "
      "and records an undeclared caller, not the session agent.",
      generated_input_schema(tools::Operation::SessionCheckpoint), false);
}

Tool end_tool() {
  return operation_tool(
      tools::Operation::SessionEnd,
      "Explicitly close a work session and release its claims. A transport disconnect does not "
      "perform this action. Available with stale sources.",
      generated_input_schema(tools::Operation::SessionEnd), false);
}

Tool resume_tool() {
  // Here `session` names the predecessor and `conversation` the one it is resumed
  // into: both required plain strings, not the selector pair.
  return operation_tool(
      tools::Operation::SessionResume,
      "Resume a predecessor into a bound conversation: refresh context, inherit checkpoint and "
      "transfer/acquire claims through resume gates.",
      generated_input_schema(tools::Operation::SessionResume), false);
}

// One tool serves both acquiring and releasing; the action argument chooses.
Tool claim_tool() {
  return operation_tool(tools::Operation::SessionClaim,
                        "Acquire a work claim with optional TTL, or release an explicitly identified claim "
                        "owned by the session.",
                        generated_input_schema(tools::Operation::SessionClaim), false);
}

}  // namespace

// Returns newly built records on each call. The session tools' test looks them up by name, so it
// does not notice a changed order here.
std::vector<Tool> session_tools() {
  std::vector<Tool> tools;
  tools.reserve(7);
  tools.push_back(start_tool());
  tools.push_back(session_get_tool());
  tools.push_back(list_tool());
  tools.push_back(checkpoint_tool());
  tools.push_back(end_tool());
  tools.push_back(resume_tool());
  tools.push_back(claim_tool());
  return tools;
}

}  // namespace kiv::mcp::schema

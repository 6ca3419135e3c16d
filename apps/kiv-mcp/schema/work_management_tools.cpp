#include "kiv-mcp/schema/work_management_tools.hpp"

#include <utility>

namespace kiv::mcp::schema {
namespace {

Tool assess_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::WorkAssess,
      "Assess management from contracts and attributed observations. Unknowns stay unknown; no "
      "execution grant or completion-policy change.",
      object_schema(std::move(properties), {"work"}), false);
}

// The eleven fields of a management observation; unknown facts are left out or null.
Json management_observation_schema() {
  const Json optional_flag = nullable_property(object_of({{"type", "boolean"}}));
  const Json optional_count = nullable_property(integer_from(0));
  Json properties = object_of({
      {"active_elapsed_ms", optional_count},
      {"bounded_scope", optional_flag},
      {"completed_rework_cycles", optional_count},
      {"independently_schedulable_units", nullable_property(integer_from(1))},
      {"no_deferred_wait", optional_flag},
      {"note", string_property()},
      {"observed_at", integer_from(0)},
      {"outcome_known", optional_flag},
      {"plan_valid", optional_flag},
      {"single_executor", optional_flag},
      {"single_outcome", optional_flag},
  });
  return object_schema(std::move(properties), {"observed_at", "note"});
}

Tool manage_tool() {
  Json properties = object_of({
      {"contract_fingerprint", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"observation", management_observation_schema()},
      {"request_key", string_property()},
      {"session", ulid_property()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::WorkManage,
      "Record attributed management observations for the current contract/session and stable key. "
      "Continuous management never automatically downgrades.",
      object_schema(std::move(properties), {"work", "session", "expected_revision", "request_key",
                                            "contract_fingerprint", "observation"}),
      false);
}

Tool prepare_tool() {
  // The reader also takes a null budget; the announced schema does not, and is
  // published as it stands.
  Json properties = object_of({
      {"branch", branch_property()},
      {"budget", token_budget_property()},
      {"goals", string_array_property()},
      {"session", nullable_property(ulid_property())},
      {"source_sha", nullable_string()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::WorkPrepare,
      "Prepare readiness and required context. Consume context before checkpointing; no claim or "
      "completion-policy change.",
      object_schema(std::move(properties), {"work"}), false);
}

Tool completion_prepare_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"evidence_key", string_property()},
      {"level", evidence_level_property()},
      {"report", string_property()},
      {"source_sha", string_property()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::WorkPrepareCompletion,
      "Validate actual report bytes and current acceptance coverage; derive hash/evidence mapping. No "
      "verification execution or completion. Level is caller asserted.",
      object_schema(std::move(properties), {"work", "report", "evidence_key", "source_sha", "level"}), false);
}

}  // namespace

std::vector<Tool> work_management_tools() {
  std::vector<Tool> tools;
  tools.reserve(4);
  tools.push_back(assess_tool());
  tools.push_back(manage_tool());
  tools.push_back(prepare_tool());
  tools.push_back(completion_prepare_tool());
  return tools;
}

}  // namespace kiv::mcp::schema

#include "kiv-mcp/schema/project_tools.hpp"

#include <utility>

#include "context/token_budget.hpp"
#include "core/event_payload/generic_payload_schema.hpp"
#include "kiv-mcp/args/project_read_args.hpp"
#include "store/search/search_query.hpp"

namespace kiv::mcp::schema {

Tool project_status_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"goal", nullable_string()},
      {"milestone", nullable_string()},
      {"source_sha", nullable_string()},
      {"view", with_member(string_enum({"action", "full", "summary"}), "default", "action")},
      {"work", string_array_property()},
  });
  return operation_tool(
      tools::Operation::Status,
      "Daily action queue: continue, claimable, waiting, blocked; history is aggregated. Use "
      "view=full for earlier diagnostics. Explicit source_sha verifies reports. Reindex changed "
      "sources first; this query never writes.",
      object_schema(std::move(properties)), false);
}

Tool work_ready_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"limit", limit_property()},
  });
  return operation_tool(
      tools::Operation::Ready,
      "Read work eligible for a new claim. Active/in-progress work is excluded; blocked_total means "
      "not selectable. Use kiv_project_status for continuation and waiting.",
      object_schema(std::move(properties)), false);
}

Tool work_get_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"source_sha", nullable_string()},
      {"work", string_property()},
  });
  return operation_tool(tools::Operation::WorkShow,
                        "Read one work item, exact acceptance, dependencies and decision/evidence summaries.",
                        object_schema(std::move(properties), {"work"}), false);
}

Tool context_compile_tool() {
  Json properties = object_of({
      {"after_revision", nullable_property(bounded_integer_property())},
      {"agent", nullable_string()},
      {"branch", branch_property()},
      {"budget", with_member(nullable_property(token_budget_property()), "default",
                             static_cast<int64_t>(context::kDefaultTokenBudget))},
      {"checkpoint", nullable_property(ulid_property())},
      {"detached", boolean_default_false()},
      {"goals", string_array_property()},
      {"intent", nullable_string()},
      {"paths", nullable_property(string_array_property())},
      {"session", nullable_property(ulid_property())},
      {"source_sha", nullable_string()},
      {"tags", nullable_property(string_array_property())},
      {"work", nullable_string()},
  });
  return operation_tool(
      tools::Operation::ContextCompile,
      "Compile the existing L1 context contract within budget. Incomplete context returns its gaps "
      "with isError. Explicit branch uses fork delta.",
      object_schema(std::move(properties)), false);
}

namespace {

// What a completion binds: each acceptance criterion to the evidence that proves it.
Json completion_schema() {
  Json criterion = object_of({
      {"criterion", string_property()},
      {"evidence", string_array_property()},
  });
  Json properties = object_of({
      {"acceptance", object_of({{"type", "array"},
                                {"items", object_schema(std::move(criterion), {"criterion", "evidence"})}})},
      {"minimum_level", evidence_level_property()},
      {"required_evidence", string_array_property()},
      {"source_sha", string_property()},
      {"version", object_of({{"type", "integer"}, {"const", 1}})},
  });
  return nullable_property(object_schema(std::move(properties), {"version", "source_sha", "acceptance"}));
}

}  // namespace

Tool work_transition_tool() {
  Json properties = object_of({
      {"action", string_enum({"progress", "block", "unblock", "cancel", "reopen", "complete"})},
      {"blocker", nullable_string()},
      {"completion", completion_schema()},
      {"expected_revision", bounded_integer_property()},
      {"next_action", nullable_string()},
      {"reason", string_property()},
      {"session", ulid_property()},
      {"summary", nullable_string()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::WorkTransition,
      "Apply one source work action through domain revision/fingerprint/claim gates. Complete "
      "requires every criterion's evidence mapping. Start sessions/claims via CLI.",
      object_schema(std::move(properties), {"work", "action", "session", "expected_revision", "reason"}),
      true);
}

Tool event_append_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"event_type", with_member(string_between(1, 128), "pattern", "^[A-Za-z0-9_.:-]+$")},
      {"expected_revision", bounded_integer_property()},
      {"importance", nullable_string_enum({"low", "normal", "high", "critical"})},
      {"payload", nullable_property(core::event_payload::generic_payload_schema())},
      {"session", nullable_property(ulid_property())},
      {"summary",
       with_member(string_between(1, 8192), "description", "Nonempty summary, at most 8192 UTF-8 bytes.")},
      {"work", nullable_string()},
  });
  return operation_tool(
      tools::Operation::EventAppend,
      "Append a bounded generic event. Reserved lifecycle events require their domain operation; "
      "payload is data, never executed.",
      object_schema(std::move(properties), {"expected_revision", "event_type", "summary"}), false);
}

Tool evidence_record_tool() {
  Json properties = object_of({
      {"branch", branch_property()},
      {"command", nullable_string()},
      {"evidence_type", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"external_key", string_property()},
      {"level", evidence_level_property()},
      {"locator", string_property()},
      {"scope", with_member(string_array_property(), "minItems", 1)},
      {"sha256", nullable_string()},
      {"source_sha", nullable_string()},
      {"summary", string_property()},
      {"verified_at", nullable_property(object_of({{"type", "integer"}}))},
      {"work", nullable_string()},
  });
  return operation_tool(
      tools::Operation::EvidenceAdd,
      "Record evidence bindings and report reference. Verification fields are caller assertions; no "
      "report command is executed.",
      object_schema(std::move(properties), {"expected_revision", "external_key", "evidence_type", "level",
                                            "summary", "locator", "scope"}),
      false);
}

Tool search_tool() {
  Json properties = object_of({
      {"kind",
       nullable_string_enum({"goal", "plan", "rule", "work_item", "work", "decision", "evidence", "event"})},
      {"limit", limit_property(args::kDefaultSearchLimit, store::search::kMaxSearchLimit)},
      {"status", nullable_string()},
      {"text", nullable_string()},
      {"work", nullable_string()},
  });
  return operation_tool(
      tools::Operation::Search,
      "Search bounded summaries with structured filters. Search cache is built only in RAM; event "
      "payloads and file bodies are excluded.",
      object_schema(std::move(properties)), false);
}

Tool session_wait_tool() {
  Json properties = object_of({
      {"context_hash", string_property()},
      {"conversation", nullable_string()},
      {"digest", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"next_action", string_property()},
      {"open_loops", string_array_property()},
      {"question", string_property()},
      {"session", nullable_property(ulid_property())},
  });
  Json schema = object_schema(std::move(properties),
                              {"expected_revision", "question", "context_hash", "digest", "next_action"});
  schema["anyOf"] = session_or_conversation();
  return operation_tool(
      tools::Operation::SessionWait,
      "Save a checkpoint with caller-supplied progress and consumed context hash, then persist a "
      "user-input wait. The host collects input; KIV does not start a new model turn.",
      std::move(schema), false);
}

Tool session_reply_tool() {
  Json properties = object_of({
      {"cancel", boolean_default_false()},
      {"expected_revision", bounded_integer_property()},
      {"reply", string_property()},
      {"wait", ulid_property()},
  });
  return operation_tool(
      tools::Operation::SessionReply,
      "Record a user reply or explicit cancellation reason for this client's wait. Does not execute "
      "work. Query the session and compile current context before continuing.",
      object_schema(std::move(properties), {"wait", "expected_revision", "reply"}), false);
}

Tool operation_get_tool() {
  Json properties = object_of({
      {"request_id", string_property()},
  });
  return operation_tool(
      tools::Operation::OperationGet,
      "Read this client's durable request outcome and exactly correlated domain receipts, including "
      "after disconnect or restart. A started request has unknown outcome; never replay it "
      "automatically.",
      object_schema(std::move(properties), {"request_id"}), false);
}

Tool operation_recover_tool() {
  // A plain string: this tool names an earlier request, so it takes none of the
  // bounds the catalogue gives the request id of other writing tools.
  Json properties = object_of({
      {"expected_revision", bounded_integer_property()},
      {"request_id", string_property()},
  });
  return operation_tool(
      tools::Operation::OperationRecover,
      "Recover an unknown request only from its correlated committed terminal domain receipt. Never "
      "re-executes the operation; a request no event carries is settled not committed once no server runs "
      "it, and partial receipts stay unknown. Compile fresh context after recovery.",
      object_schema(std::move(properties), {"request_id", "expected_revision"}), false);
}

Tool source_reindex_tool() {
  Json properties = object_of({
      {"expected_revision", bounded_integer_property()},
  });
  return operation_tool(
      tools::Operation::SourceReindex,
      "Explicitly refresh this registered project's source projections after authoritative files "
      "change. Does not edit source files; partial failures remain visible.",
      object_schema(std::move(properties), {"expected_revision"}), false);
}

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

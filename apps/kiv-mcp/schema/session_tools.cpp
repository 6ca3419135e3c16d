#include "kiv-mcp/schema/session_tools.hpp"

#include <cstdint>
#include <utility>

#include "runtime/session/session_args.hpp"
#include "store/mcp/bound_sessions.hpp"

namespace kiv::mcp::schema {
namespace {

// The claim's time to live, where a caller may give one.
Json ttl_ms_property() {
  return nullable_property(integer_from(1));
}

Tool start_tool() {
  Json properties = object_of({
      {"agent", string_property()},
      {"branch", branch_property()},
      {"claim", boolean_default_false()},
      {"conversation", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"model", string_property()},
      {"provider", string_property()},
      {"ttl_ms", ttl_ms_property()},
      {"work", string_property()},
  });
  return operation_tool(
      tools::Operation::SessionStart,
      "Atomically bind this client's conversation to work; optionally claim. Identical bindings reuse "
      "the session. Inspect current claims/status.",
      object_schema(std::move(properties),
                    {"work", "conversation", "agent", "provider", "model", "expected_revision"}),
      false);
}

Tool session_get_tool() {
  return operation_tool(
      tools::Operation::SessionShow,
      "Read session, binding, claims, checkpoints, interrupted saves and successor. Runtime-only; "
      "available with stale sources.",
      session_selector_schema(Json::object(), {}), false);
}

Tool list_tool() {
  Json properties = object_of({
      {"before_revision", nullable_property(bounded_integer_property())},
      {"limit",
       limit_property(runtime::session::kDefaultClientSessionListLimit, store::mcp::kMaxClientSessionPage)},
  });
  return operation_tool(
      tools::Operation::SessionList,
      "List this client's persistent sessions newest first. Use next_before_revision to read older "
      "entries; transport connections are not work sessions.",
      object_schema(std::move(properties)), false);
}

Tool checkpoint_tool() {
  Json properties = object_of({
      {"agent", string_property()},
      {"changed_entities", string_array_property()},
      {"context_hash", string_property()},
      {"digest", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"next_action", string_property()},
      {"open_loops", string_array_property()},
  });
  return operation_tool(
      tools::Operation::SessionCheckpoint,
      "Save actual progress, including failures and context gaps, without changing source "
      "work. Never invent a "
      "context hash. expected_revision is the project revision, not session.revision. Supply "
      "agent to record an "
      "unverified caller declaration; changing agents requires kiv_session_resume. Omission "
      "retains compatibility "
      "and records an undeclared caller, not the session agent.",
      session_selector_schema(std::move(properties),
                              {"expected_revision", "context_hash", "digest", "next_action"}),
      false);
}

Tool end_tool() {
  Json properties = object_of({
      {"expected_revision", bounded_integer_property()},
      {"outcome", string_enum({"ended", "interrupted", "incomplete"})},
  });
  return operation_tool(
      tools::Operation::SessionEnd,
      "Explicitly close a work session and release its claims. A transport disconnect does not "
      "perform this action. Available with stale sources.",
      session_selector_schema(std::move(properties), {"expected_revision", "outcome"}), false);
}

Tool resume_tool() {
  // Here `session` names the predecessor and `conversation` the one it is resumed
  // into: both required plain strings, not the selector pair.
  Json properties = object_of({
      {"agent", string_property()},
      {"budget", nullable_property(token_budget_property())},
      {"claim", with_member(string_enum({"inherit", "acquire", "none"}), "default", "inherit")},
      {"conversation", string_property()},
      {"expected_revision", bounded_integer_property()},
      {"goals", string_array_property()},
      {"model", string_property()},
      {"paths", nullable_property(string_array_property())},
      {"provider", string_property()},
      {"session", ulid_property()},
      {"source_sha", nullable_string()},
      {"tags", nullable_property(string_array_property())},
      {"ttl_ms", ttl_ms_property()},
  });
  return operation_tool(
      tools::Operation::SessionResume,
      "Resume a predecessor into a bound conversation: refresh context, inherit checkpoint and "
      "transfer/acquire claims through resume gates.",
      object_schema(std::move(properties),
                    {"session", "conversation", "agent", "provider", "model", "expected_revision"}),
      false);
}

Tool claim_tool() {
  Json properties = object_of({
      {"action", string_enum({"acquire", "release"})},
      {"claim", nullable_property(ulid_property())},
      {"expected_revision", bounded_integer_property()},
      {"ttl_ms", ttl_ms_property()},
  });
  return operation_tool(tools::Operation::SessionClaim,
                        "Acquire a work claim with optional TTL, or release an explicitly identified claim "
                        "owned by the session.",
                        session_selector_schema(std::move(properties), {"action", "expected_revision"}),
                        false);
}

}  // namespace

Json session_selector_schema(Json properties, std::initializer_list<std::string_view> required) {
  Json schema = object_schema(std::move(properties), required);
  schema["properties"]["session"] = nullable_property(ulid_property());
  schema["properties"]["conversation"] = nullable_string();
  schema["anyOf"] = session_or_conversation();
  return schema;
}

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

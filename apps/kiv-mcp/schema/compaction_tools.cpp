#include "kiv-mcp/schema/compaction_tools.hpp"

#include <utility>

#include "runtime/compaction/compaction_guidance.hpp"

namespace kiv::mcp::schema {
namespace {

// A measurement the host may not know: a count from 0, or null.
Json optional_count() {
  return nullable_property(integer_from(0));
}

Json usage_schema() {
  Json properties = object_of({
      {"cached_input_tokens", optional_count()},
      {"cost_usd", nullable_property(object_of({{"type", "number"}, {"minimum", 0}}))},
      {"input_tokens", optional_count()},
      {"output_tokens", optional_count()},
  });
  return nullable_property(object_schema(std::move(properties)));
}

Json compaction_observation_schema() {
  Json properties = object_of({
      {"after_tokens", optional_count()},
      {"before_tokens", optional_count()},
      {"compaction_id", string_between(1, 256)},
      {"context_window_tokens", nullable_property(integer_between(1, 1000000000))},
      {"duration_ms", optional_count()},
      {"measurement_basis", string_enum({"host_reported", "estimated", "unknown"})},
      {"measurement_scope", string_enum({"full_request", "history_only", "unknown"})},
      {"model", string_property()},
      {"observed_at", integer_from(1)},
      {"sequence", integer_from(1)},
      {"source", string_property()},
      {"trigger", string_enum({"automatic", "manual"})},
      {"usage", usage_schema()},
  });
  return object_schema(std::move(properties), {"compaction_id", "sequence", "observed_at", "trigger", "model",
                                               "source", "measurement_scope", "measurement_basis"});
}

Json policy_schema() {
  Json properties = object_of({
      {"post_compaction_threshold_percent",
       with_member(integer_between(1, 100), "default", runtime::compaction::kDefaultThresholdPercent)},
  });
  return object_schema(std::move(properties), {"post_compaction_threshold_percent"});
}

Tool observe_tool() {
  Json properties = object_of({
      {"expected_revision", bounded_integer_property()},
      {"observation", compaction_observation_schema()},
      {"policy", policy_schema()},
  });
  return operation_tool(
      tools::Operation::SessionCompactionObserve,
      "Record completed native compaction: stable ID, increasing sequence, actual request "
      "usage/capacity; omit unknowns. One action; no session switch or compaction disable.",
      compaction_selector_schema(std::move(properties), {"expected_revision", "observation"}), false);
}

Tool compaction_get_tool() {
  Json properties = object_of({
      {"include_observation", boolean_default_false()},
  });
  return operation_tool(
      tools::Operation::SessionCompactionInspect,
      "Read latest compaction action. include_observation adds measurements/costs. Runtime-only; "
      "source freshness is not verified.",
      compaction_selector_schema(std::move(properties), {}), false);
}

Tool defer_tool() {
  Json properties = object_of({
      {"expected_revision", bounded_integer_property()},
      {"observation_event_id", ulid_property()},
  });
  return operation_tool(
      tools::Operation::SessionCompactionDefer,
      "After user postponement, defer the latest observation until next compaction. No permission "
      "grant or session switch.",
      compaction_selector_schema(std::move(properties), {"expected_revision", "observation_event_id"}),
      false);
}

}  // namespace

Json compaction_selector_schema(Json properties, std::initializer_list<std::string_view> required) {
  properties["session"] = ulid_property();
  properties["conversation"] = string_property();
  Json schema = object_schema(std::move(properties), required);
  schema["anyOf"] = session_or_conversation();
  return schema;
}

std::vector<Tool> compaction_tools() {
  std::vector<Tool> tools;
  tools.reserve(3);
  tools.push_back(observe_tool());
  tools.push_back(compaction_get_tool());
  tools.push_back(defer_tool());
  return tools;
}

}  // namespace kiv::mcp::schema

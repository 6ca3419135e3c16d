/*
 * Builds the JSON Schema fragments and tool records that the catalogue publishes. Small builders
 * return a fresh Json by value, and larger ones extend it through with_member or
 * nullable_property, so a schema travels from call to call by move. object_schema_of closes a set
 * of properties into an object schema, object_tool joins that with a name and annotations, and
 * to_json writes the record in its wire form. pattern_words goes the other way, turning a pattern
 * used in a property into words for a refusal. The event type pattern is the one value kept
 * between calls.
 */
#include "kiv-mcp/schema/building_blocks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/event_payload/validation.hpp"
#include "core/session/mcp_records.hpp"
#include "kiv-mcp/args/project_read_args.hpp"
#include "runtime/status/status_input.hpp"

namespace kiv::mcp::schema {

namespace {

// The schema arrives as its own parameter and tool.input_schema is not read here, because the
// rvalue to_json has already moved it out when this body runs.
Json wire_form(const Tool& tool, Json input_schema) {
  const ToolAnnotations& a = tool.annotations;
  return object_of({{"name", tool.name},
                    {"description", tool.description},
                    {"inputSchema", std::move(input_schema)},
                    {"annotations", object_of({{"readOnlyHint", a.read_only_hint},
                                               {"destructiveHint", a.destructive_hint},
                                               {"idempotentHint", a.idempotent_hint},
                                               {"openWorldHint", a.open_world_hint}})}});
}

}  // namespace

Json to_json(const Tool& tool) {
  return wire_form(tool, tool.input_schema);
}

// Leaves the tool's input schema moved from, so a caller must not rely on it afterwards; the name,
// description and annotations stay as they were.
Json to_json(Tool&& tool) {
  return wire_form(tool, std::move(tool.input_schema));
}

Tool object_tool(std::string_view name, std::string_view description, Json input_schema, bool read_only,
                 bool destructive) {
  // An abort also holds in builds with NDEBUG, where an assert would vanish. The message is
  // written first because the death test looks for it on stderr.
  if (!input_schema.is_object()) {
    std::fputs("object schema\n", stderr);
    std::abort();
  }
  // The name and description are stored as views, so both texts must outlive the record.
  return Tool{.name = name,
              .description = description,
              .input_schema = std::move(input_schema),
              .annotations = {.read_only_hint = read_only,
                              .destructive_hint = destructive,
                              .idempotent_hint = read_only,
                              .open_world_hint = false}};
}

Tool operation_tool(const tools::ToolRow& row, Json input_schema) {
  return object_tool(tools::name_of(row), row.description, std::move(input_schema), row.read_only,
                     row.destructive);
}

// The span views the initializer list's own array, which lives until the caller's full expression
// ends; object_schema_of has copied the names into the schema by then.
Json object_schema(Json properties, std::initializer_list<std::string_view> required) {
  return object_schema_of(std::move(properties),
                          std::span<const std::string_view>(required.begin(), required.size()));
}

Json object_schema_of(Json properties, std::span<const std::string_view> required) {
  // With additionalProperties false, an argument that properties does not name fails validation,
  // so each argument a tool takes has to be declared there, required or not.
  Json schema =
      object_of({{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
  if (required.size() != 0) {
    Json names = Json::array();
    for (std::string_view name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

Json nullable_property(Json property) {
  // The old type is taken out before the member is overwritten, since the new pair contains it:
  // type "integer" becomes ["integer","null"]. The property should carry a single type name, as a
  // second call would nest the first pair inside another array.
  Json former = property.contains("type") ? std::move(property["type"]) : Json(nullptr);
  property["type"] = Json::array({std::move(former), "null"});
  return property;
}

Json string_property() {
  return object_of({{"type", "string"}});
}

Json ulid_property() {
  return object_of({{"type", "string"}, {"pattern", kUlidPattern}});
}

Json string_array_property() {
  return object_of({{"type", "array"}, {"items", string_property()}});
}

// The default is not checked against the bounds here, so the caller must pass one that lies within
// them, and a maximum that fits a signed 64-bit integer. For the ready queue, 10 and 100 give
// minimum 1, maximum 100 and default 10.
Json limit_property(std::uint64_t default_limit, std::uint64_t maximum) {
  return with_member(
      integer_between(static_cast<std::int64_t>(args::kMinListLimit), static_cast<std::int64_t>(maximum)),
      "default", default_limit);
}

Json limit_property() {
  return limit_property(runtime::status::kDefaultReadyLimit, runtime::status::kMaxReadyLimit);
}

Json bounded_integer_property() {
  return integer_between(0, std::numeric_limits<std::int64_t>::max());
}

Json branch_property() {
  Json branch = nullable_property(string_property());
  branch["description"] = "Name/ID; main=baseline; default=current.";
  return branch;
}

Json evidence_level_property() {
  return string_enum({"designed", "implemented", "locally_verified", "real_environment_validated",
                      "release_candidate", "released", "unknown"});
}

Json with_member(Json schema, std::string_view key, Json value) {
  // Assignment replaces a member that is already there, so the last call for a key wins.
  schema[std::string(key)] = std::move(value);
  return schema;
}

Json string_enum(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (std::string_view v : values) list.push_back(v);
  return object_of({{"type", "string"}, {"enum", std::move(list)}});
}

Json nullable_string_enum(std::initializer_list<std::string_view> values) {
  // Null must be an enum value too, or a null argument would fail the enum.
  Json schema = nullable_property(string_enum(values));
  schema["enum"].push_back(nullptr);
  return schema;
}

Json nullable_string() {
  return nullable_property(string_property());
}

Json string_between(std::int64_t min_length, std::int64_t max_length) {
  return object_of({{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}});
}

Json integer_from(std::int64_t minimum) {
  return object_of({{"type", "integer"}, {"minimum", minimum}});
}

Json integer_between(std::int64_t minimum, std::int64_t maximum) {
  return with_member(integer_from(minimum), "maximum", maximum);
}

Json token_budget_property() {
  return integer_between(static_cast<std::int64_t>(context::kMinTokenBudget),
                         static_cast<std::int64_t>(context::kMaxTokenBudget));
}

Json text_property(std::size_t max_bytes) {
  // The pattern already refuses the empty string, since it needs one character that is not white
  // space; minLength states the same bound for readers that look at lengths alone.
  return with_member(string_between(1, static_cast<std::int64_t>(max_bytes)), "pattern", kNotBlankPattern);
}

Json name_property(std::size_t max_bytes) {
  return with_member(string_between(1, static_cast<std::int64_t>(max_bytes)), "pattern", kNamePattern);
}

Json nonblank_property() {
  return object_of({{"type", "string"}, {"minLength", 1}, {"pattern", kNotBlankPattern}});
}

Json sha256_hex_property() {
  return object_of({{"type", "string"}, {"pattern", kSha256HexPattern}});
}

Json source_sha_property() {
  return object_of({{"type", "string"}, {"pattern", kSourceShaPattern}});
}

Json conversation_property() {
  return name_property(core::session::kMaxConversationBytes);
}

const std::string& event_type_pattern() {
  // Built once, on first use, and initialised safely even if several threads arrive together. The
  // returned reference stays valid until the static is destroyed at program exit.
  static const std::string pattern = [] {
    // A type's dots stand for themselves.
    auto escaped = [](std::string_view name) {
      // Turns "a.b" into "a\.b". Dots alone are escaped, so a family or name holding another
      // regular expression character would keep that character's special meaning.
      std::string out;
      for (const char c : name) {
        if (c == '.') out += '\\';
        out += c;
      }
      return out;
    };
    std::string families;
    // The separator goes in before each entry but the first. A leading or trailing | would add an
    // empty alternative, which matches at the start of any text, and the look-ahead would then
    // refuse every event type. An empty family list would have the same effect.
    for (std::string_view family : core::event_payload::kBuiltinEventFamilies) {
      if (!families.empty()) families += '|';
      families += escaped(family);
    }
    std::string names;
    for (std::string_view name : core::event_payload::kBuiltinEventNames) {
      if (!names.empty()) names += '|';
      names += escaped(name);
    }
    // The first look-ahead has no $, so it refuses whatever begins with a family; the second ends
    // in $, so it refuses exact names only. If "x." were a family and "run" a name, "x.y" and
    // "run" would be refused while "runner" would pass. The final class then limits the characters
    // and asks for at least one.
    return "^(?!(?:" + families + "))(?!(?:" + names + ")$)[A-Za-z0-9_.:-]+$";
  }();
  return pattern;
}

std::string_view pattern_words(std::string_view pattern) {
  // Patterns are compared by their text, so one read back from a schema matches as well as the
  // constant itself. A new pattern among the building blocks needs a line here, or its refusals
  // get the empty answer below.
  if (pattern == event_type_pattern())
    return "an event type of letters, digits and _.:- that the runtime does not reserve";
  if (pattern == kUlidPattern) return core::codec::kUlidExpected;
  if (pattern == kNotBlankPattern) return "a string that is not blank";
  if (pattern == kNamePattern) return "a string that is not blank and holds no control character";
  if (pattern == kSha256HexPattern) return "a SHA-256 digest of 64 hexadecimal digits";
  if (pattern == kSourceShaPattern) return "a full source hash of 40 or 64 hexadecimal digits";
  return {};
}

Json boolean_default_false() {
  return object_of({{"type", "boolean"}, {"default", false}});
}

Json session_or_conversation() {
  // Each branch names the property it requires (with the empty schema, which takes any value: a portable
  // schema is an object, never a bare `true`), so that a strict validator, which refuses a `required` name no
  // `properties` beside it declares, compiles the schema; the object's own `properties` still say what each
  // one takes.
  auto requiring = [](std::string_view name) {
    // The required list tests presence, not value: {"session":null} satisfies the session branch,
    // and whether null is allowed is left to the type under the object's own properties.
    return object_of(
        {{"properties", object_of({{name, Json::object()}})}, {"required", Json::array({name})}});
  };
  // Under anyOf, giving both selectors is valid; oneOf would refuse that.
  return Json::array({requiring("session"), requiring("conversation")});
}

namespace {

Json selector_schema(Json properties, const std::vector<std::string_view>& required) {
  // The anyOf sits beside the required list and adds to it: an input must hold every required name
  // and also satisfy at least one branch.
  Json schema = object_schema_of(std::move(properties), required);
  schema["anyOf"] = session_or_conversation();
  return schema;
}

}  // namespace

Json session_selector_schema(Json properties, const std::vector<std::string_view>& required) {
  // Both selectors must be in properties before the schema is closed, or additionalProperties
  // false would refuse the very arguments that the anyOf asks for.
  properties["session"] = nullable_property(ulid_property());
  properties["conversation"] = nullable_property(conversation_property());
  return selector_schema(std::move(properties), required);
}

Json compaction_selector_schema(Json properties, const std::vector<std::string_view>& required) {
  // The types are left as plain "string", so {"session":null} passes the anyOf branch but fails
  // here.
  properties["session"] = ulid_property();
  properties["conversation"] = conversation_property();
  return selector_schema(std::move(properties), required);
}

}  // namespace kiv::mcp::schema

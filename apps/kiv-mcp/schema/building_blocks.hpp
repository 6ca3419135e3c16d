// The constructors every tool catalogue entry is made from: the `Tool` record,
// the closed object schema, the nullable form of a property, and the property
// schemas that recur across tools. Builders of the input schemas call these
// rather than writing the same JSON twice, so a fix lands everywhere at once.
//
// All objects are core::Json maps and so come out with keys in byte order;
// arrays (`required`, `enum`, a `type` pair) keep the order they were built in.
// Every number is a JSON integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/object_of.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::schema {

using core::Json;
using core::json::object_of;

// The MCP tool annotations. `title` is never announced.
struct ToolAnnotations {
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = false;
  bool open_world_hint = false;
};

// One catalogue entry. Name and description are static texts of the program;
// the record owns its input schema (later catalogue passes extend it in place).
// `title`, `outputSchema`, `icons` and `_meta` are never announced.
struct Tool {
  std::string_view name;
  std::string_view description;
  Json input_schema;
  ToolAnnotations annotations;
};

// The MCP wire form: {name, description, inputSchema, annotations{4 hints}}.
// The rvalue overload moves the schema instead of copying it.
Json to_json(const Tool& tool);
Json to_json(Tool&& tool);

// A read-only tool is announced idempotent and a writing one not, whatever else
// it does; no tool reaches outside the project (open world false). The input
// schema must be a JSON object: anything else is a programming error and stops
// the program with "object schema".
Tool object_tool(std::string_view name, std::string_view description, Json input_schema, bool read_only,
                 bool destructive);

// The record of a published tool as its row of the tool table declares it:
// its name, description, and whether it only reads or may destroy.
Tool operation_tool(const tools::ToolRow& row, Json input_schema);

// {type "object", properties, additionalProperties false, required?}: `required`
// is left out entirely when no name is given, never written as [].
Json object_schema(Json properties, std::initializer_list<std::string_view> required = {});
// The same, with the required names in a list made at run time.
Json object_schema_of(Json properties, std::span<const std::string_view> required);

// The schema with its `type` T replaced by [T, "null"]; nothing else changes.
Json nullable_property(Json property);

// The ready-made property schemas, built fresh on each call so that callers may
// add members (a description, an enum, a default) before inserting them.
Json string_property();  // {"type":"string"}
Json ulid_property();    // a string that is an object id: 26 Crockford base-32 characters (kUlidPattern)
Json string_array_property();  // array of strings
Json limit_property();         // the ready queue's limit: the command line's bounds and default
Json limit_property(std::uint64_t default_limit, std::uint64_t maximum);  // a list limit 1..maximum
Json bounded_integer_property();  // revision: integer 0..9223372036854775807
Json branch_property();           // nullable branch selector with its description
Json evidence_level_property();   // the seven evidence levels, in their shared order
Json token_budget_property();     // a context's token budget: integer within the context library's range

// The texts whose bounds the tools count in UTF-8 bytes. `maxLength` is the byte bound: a text within it has
// at most as many characters, and the admission check counts its bytes too (argument_check.hpp).
Json text_property(std::size_t max_bytes);  // 1..max_bytes, not blank
Json name_property(std::size_t max_bytes);  // 1..max_bytes, not blank, no control character
Json nonblank_property();                   // not blank, unbounded but by the arguments' size cap
Json sha256_hex_property();                 // kSha256HexPattern
Json source_sha_property();                 // kSourceShaPattern
// A conversation a client names its session by: a name of at most 512 bytes.
Json conversation_property();

// What an object id looks like, as the argument readers take it: 26 Crockford base-32 characters, in
// either case, the first at most 7 (the 128-bit value's top bits).
inline constexpr std::string_view kUlidPattern = "^[0-7][0-9A-HJKMNP-TV-Za-hjkmnp-tv-z]{25}$";

// The texts the tools refuse as blank: white space only, in the set the tools trim (Unicode's White_Space),
// so a text holds one character outside it. Written with escapes both ECMAScript and PCRE2 read alike.
inline constexpr std::string_view kNotBlankPattern =
    R"([^\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000])";
// A name, key or identity: not blank, and no control character (C0, DEL, C1) anywhere. The look-ahead
// needs only the white space that is no control character, since the rest refuses controls.
inline constexpr std::string_view kNamePattern =
    R"(^(?![ \xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$)[^\x00-\x1f\x7f-\x9f]*$)";
// A SHA-256 digest as its 64 hexadecimal digits, in either case.
inline constexpr std::string_view kSha256HexPattern = "^[0-9A-Fa-f]{64}$";
// A full source hash: a Git object id of 40 or 64 hexadecimal digits, in either case.
inline constexpr std::string_view kSourceShaPattern = "^(?:[0-9A-Fa-f]{40}|[0-9A-Fa-f]{64})$";

// A caller's event type: letters, digits and `_.:-`, neither a type of the runtime's families nor one of its
// own single names (core::event_payload::is_builtin_event_type), which only their operations append.
const std::string& event_type_pattern();

// What a refusal says a pattern of the building blocks takes ("an object id of 26 ...", "a string that is not
// blank"); empty for any other pattern.
std::string_view pattern_words(std::string_view pattern);

// Shorthands the schema builders share, so that no property schema is spelt out twice.
Json with_member(Json schema, std::string_view key, Json value);   // schema plus one member
Json string_enum(std::initializer_list<std::string_view> values);  // {"type":"string","enum":[...]}
Json nullable_string_enum(
    std::initializer_list<std::string_view> values);                    // [string,null]; enum ends with null
Json nullable_string();                                                 // {"type":["string","null"]}
Json string_between(std::int64_t min_length, std::int64_t max_length);  // string with minLength, maxLength
Json integer_from(std::int64_t minimum);                                // {"type":"integer","minimum":m}
Json integer_between(std::int64_t minimum, std::int64_t maximum);       // ... and "maximum"
Json boolean_default_false();                                           // {"type":"boolean","default":false}

// The top-level `anyOf` that asks for `session`, `conversation` or both:
// [{"properties":{"session":{}},"required":["session"]},
//  {"properties":{"conversation":{}},"required":["conversation"]}].
Json session_or_conversation();

// The input schema of a tool that addresses an existing session by id or by its
// bound conversation: the object schema of `properties` and `required`, plus
// nullable `session` and `conversation` (replacing any given) and the top-level
// anyOf that asks for one of them. Neither selector is ever put in `required`.
Json session_selector_schema(Json properties, const std::vector<std::string_view>& required);

// Like the session selector, but `session` and `conversation` are plain strings:
// compaction tools do not take null for either.
Json compaction_selector_schema(Json properties, const std::vector<std::string_view>& required);

}  // namespace kiv::mcp::schema

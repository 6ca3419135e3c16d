// A tool's input schema made from the record the tool reads its arguments
// into: one property per member in the member's key, its type from the
// member's type (text, integer, boolean, a list, an enumeration's words, a
// nested record's own object; an optional member also takes null, unless the
// tool requires it), and
// `required` the members the record requires, in their declared order. What
// a type cannot say (bounds, a pattern, a default, a description, the words a
// text member admits) is the tool's note on that member. A published schema
// departs from its record only by the exceptions declared here (a null the
// record takes and the tool does not publish, a property written by hand, a
// property with no member, the session selector, another order of
// `required`), each given with its reason; the tools' notes and exceptions are
// in one table (tool_inputs.cpp).
//
// The generator reads a record's layout (core/codec/record_layout.hpp) and
// calls none of the engine's templates, which stay instantiated in the
// record's own .cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "kiv-mcp/schema/argument_check.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// What a member's type cannot say about it.
struct MemberNote {
  // The member's key; a nested record's member is "outer.inner" (a list's element record is passed through).
  std::string_view member;
  // Schema members added to the type's: bounds, a pattern, the words it admits, a description, ...
  Json adds = Json::object();
  // "default": the record's own default value of the member.
  bool publishes_default = false;
  // An optional member's schema admits null unless this says otherwise (an exception: give the reason).
  bool admits_null = true;
  // The whole property, written here because the member's type cannot say it (an exception: give the
  // reason).
  Json schema = nullptr;
  std::string_view reason;
  // The words the tool's own rule refuses the arguments in where the bounds in `adds` refuse them (an
  // InvalidInput text: the sentence the command line gives the same rule); none: the schema error's. A
  // value the member's type refuses gets the schema error, but where `refused_by` names "type".
  BoundWords refusal;
  // The keywords `refusal` is for, where not all that `adds` holds.
  std::vector<std::string> refused_by;
  // `refusal` is for every refusal inside the member's value too (MemberBound::within).
  bool within = false;
  // A text the tool bounds in characters, not bytes.
  bool counts_characters = false;
};

// A refusal in the same words whatever the arguments.
BoundWords in_words(std::string sentence);
BoundWords in_words(std::string_view sentence);

// A published property no member of the record holds (an exception: give the reason).
struct ExtraProperty {
  std::string_view key;
  Json schema;
  std::string_view reason;
  // Named in `required`, after the record's required members.
  bool required = false;
};

// How a tool that addresses an existing session by id or by its bound conversation publishes the pair. The
// conversation binding turns a `conversation` into its session before the record is read, so the record's
// required `session` is published as one of two selectors, neither required, with the top-level anyOf that
// asks for at least one.
enum class SessionSelector : uint8_t {
  // The record's members as they are.
  None,
  // `session` a nullable ULID, `conversation` nullable text.
  Nullable,
  // `session` a ULID, `conversation` text, neither taking null.
  Plain,
};

// `required` in another order than the record's members and required extras (an exception: give the reason).
struct RequiredOrder {
  std::vector<std::string_view> keys;
  std::string_view reason;
};

// A tool's record with its notes: what the generator reads.
struct RecordInput {
  std::vector<core::codec::FieldMeta> fields;
  Json defaults;  // the record's default value, written as its value form
  std::vector<MemberNote> notes;
  std::vector<ExtraProperty> extras;
  SessionSelector selector = SessionSelector::None;
  RequiredOrder required_order;
  // The tool's reading of its arguments into the record (args::reads_as).
  core::Status (*reads)(const Json& arguments) = nullptr;
};

// The members the tool publishes of the record (args::published_fields).
template <class R>
RecordInput record_input(std::vector<MemberNote> notes = {}, std::vector<ExtraProperty> extras = {},
                         SessionSelector selector = SessionSelector::None) {
  return RecordInput{.fields = args::published_fields<R>(),
                     .defaults = core::codec::to_json(R{}),
                     .notes = std::move(notes),
                     .extras = std::move(extras),
                     .selector = selector,
                     .required_order = {},
                     .reads = &args::reads_as<R>};
}

// What the notes of `input` say of their members' bounds besides the schema (schema/argument_check.hpp).
// A note's words are for a value the record reads: a value the record refuses (a negative count, a
// number past its type) is the schema error's, as the tool's reading refuses it. The arguments are read
// as the tool reads them: without the members the catalogue adds across tools, a conversation standing
// for the session it names.
std::vector<MemberBound> member_bounds(const RecordInput& input);

// The input schema: {type "object", properties, additionalProperties false, required?, anyOf?}. A note
// naming no member, a member whose type says nothing a schema can (any value, a map, a tagged record)
// without a note that writes its schema, or an exception without its reason is a programming error and
// stops the program with "record schema: " and the member.
Json record_schema(const RecordInput& input);

// The notes many tools share: a revision's bounds (integer 0..9223372036854775807), the branch selector's
// description, and a member whose record default is published.
// A property schema's members besides its `type`, for a note on a member whose type says that.
Json besides_type(Json schema);
MemberNote revision_note(std::string_view member = "expected_revision");
MemberNote branch_note();
MemberNote default_note(std::string_view member);

// The keys of the published properties of `input`'s schema: the record's members and the extras (and
// the conversation of a session selector).
std::vector<std::string> published_keys(const RecordInput& input);

}  // namespace kiv::mcp::schema

/*
 * Turns a record's field descriptions into the JSON schema a tool publishes, and into the worded
 * bounds that explain a refused argument. `record_schema` walks the fields recursively through
 * `Walk`, which mixes each field's shape with its hand-written note and default, then applies
 * extra properties and a chosen `required` order. `member_bounds` reads the same notes to pair
 * schema keywords with refusal words. Contradictory input to the schema builder ends the process
 * through `refuse` rather than yielding a partial schema.
 */
#include "kiv-mcp/schema/record_schema.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kiv::mcp::schema {
namespace {

using core::codec::FieldMeta;
using core::codec::Presence;
using core::codec::ValueShape;

// Prints the message and the member to stderr, then aborts, so callers need no error path. The
// explicit lengths matter because a `string_view` need not end in a null character.
[[noreturn]] void refuse(std::string_view what, std::string_view member) {
  std::fprintf(stderr, "record schema: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(member.size()), member.data());
  std::abort();
}

struct Walk {
  const RecordInput& input;
  // Runs parallel to `input.notes`. A note still false after the walk matched no member, which
  // `record_schema` refuses.
  std::vector<bool> used;

  // Finds a note by its full dotted path and marks it used. The first match wins, so a second note
  // for the same path stays unmarked and is later refused.
  const MemberNote* note_of(std::string_view path) {
    for (size_t i = 0; i < input.notes.size(); ++i)
      if (input.notes[i].member == path) {
        used[i] = true;
        return &input.notes[i];
      }
    return nullptr;
  }

  // The schema a shape says, before any note; an element's own optionality is not published.
  Json of_shape(const ValueShape& shape, const std::string& path, const Json* defaults) {
    switch (shape.kind) {
      case ValueShape::Kind::String:
        return shape.ulid ? ulid_property() : string_property();
      case ValueShape::Kind::Integer:
        return object_of({{"type", "integer"}});
      case ValueShape::Kind::Number:
        return object_of({{"type", "number"}});
      case ValueShape::Kind::Boolean:
        return object_of({{"type", "boolean"}});
      case ValueShape::Kind::List:
        // The element keeps the list's own path: field `id` of records in list `steps` is noted as
        // `steps.id`. No defaults go down, since a list's default does not give one value per
        // element member.
        return object_of({{"type", "array"}, {"items", of_shape(*shape.element, path, nullptr)}});
      case ValueShape::Kind::Enum: {
        Json words = Json::array();
        for (std::string_view name : shape.names) words.push_back(name);
        return object_of({{"type", "string"}, {"enum", std::move(words)}});
      }
      case ValueShape::Kind::Record:
        return object(shape.fields(), path + ".", defaults);
      // These kinds have no schema here. A member of such a kind passes only with a note holding a
      // whole schema, because `property` returns that before calling `of_shape`.
      case ValueShape::Kind::Any:
      case ValueShape::Kind::Map:
      case ValueShape::Kind::Tagged:
      case ValueShape::Kind::Unknown:
        break;
    }
    refuse("no schema says this member's type", path);
  }

  // Builds one member's schema in a fixed order: shape, then the note's additions, then the
  // default, then null.
  Json property(const FieldMeta& field, const std::string& path, const Json* defaults) {
    if (field.flattened || !field.shape) refuse("a member without a shape", path);
    const MemberNote* note = note_of(path);
    // A whole schema replaces everything derived, including nullability and `adds`. The walk does
    // not go below it, so a note on a nested member would stay unused and be refused.
    if (note && note->schema.is_object()) {
      if (note->reason.empty()) refuse("a schema written by hand without its reason", path);
      return note->schema;
    }
    // Steps into the defaults alongside the path: with `{"a":{"b":3}}`, member `a` gets `{"b":3}`
    // and `a.b` gets 3. A missing key gives a null pointer, not an error.
    const Json* member_defaults =
        defaults && defaults->is_object() && defaults->contains(std::string(field.key))
            ? &defaults->at(std::string(field.key))
            : nullptr;
    Json schema = of_shape(*field.shape, path, member_defaults);
    if (note) {
      // Additions overwrite keys of the same name from the shape, so a `type` left in `adds` would
      // replace the derived one.
      for (const auto& [key, value] : note->adds.items()) schema[key] = value;
      if (note->publishes_default) {
        if (!member_defaults || member_defaults->is_null())
          refuse("a default the record does not hold", path);
        schema["default"] = *member_defaults;
      }
      if (!note->admits_null && note->reason.empty()) refuse("a null refused without its reason", path);
    }
    // An optional member the tool requires (.tool_required()) is given, never null.
    if (field.shape->optional && field.presence != Presence::Required && (!note || note->admits_null)) {
      schema = nullable_property(std::move(schema));
      // Null must be one of the words too, or a null argument would fail them.
      if (schema.contains("enum")) schema["enum"].push_back(nullptr);
    }
    return schema;
  }

  struct Members {
    Json properties = Json::object();
    std::vector<std::string_view> required;
  };

  // A property per field; `required` the required ones, in their order, but for a selector's session.
  Members members(const std::vector<FieldMeta>& fields, const std::string& prefix, const Json* defaults,
                  bool selects_session) {
    Members out;
    for (const FieldMeta& field : fields) {
      const std::string path = prefix + std::string(field.key);
      out.properties[std::string(field.key)] = property(field, path, defaults);
      if (field.presence == Presence::Required && !(selects_session && field.key == "session"))
        out.required.push_back(field.key);
    }
    return out;
  }

  // Nested objects never select a session, so a required nested member called `session` stays
  // required.
  Json object(const std::vector<FieldMeta>& fields, const std::string& prefix, const Json* defaults) {
    Members m = members(fields, prefix, defaults, false);
    return object_schema_of(std::move(m.properties), m.required);
  }
};

}  // namespace

Json record_schema(const RecordInput& input) {
  Walk walk{.input = input, .used = std::vector<bool>(input.notes.size(), false)};
  Json schema;
  if (input.selector == SessionSelector::None) {
    schema = walk.object(input.fields, "", &input.defaults);
  } else {
    Walk::Members m = walk.members(input.fields, "", &input.defaults, true);
    if (!m.properties.contains("session")) refuse("a session selector without a session", "session");
    schema = input.selector == SessionSelector::Nullable
                 ? session_selector_schema(std::move(m.properties), m.required)
                 : compaction_selector_schema(std::move(m.properties), m.required);
  }
  // Can only be checked once the walk is complete. Extras are not walked, so a note naming one is
  // refused too.
  for (size_t i = 0; i < input.notes.size(); ++i)
    if (!walk.used[i]) refuse("a note naming no member", input.notes[i].member);
  for (const ExtraProperty& extra : input.extras)
    if (extra.required) schema["required"].push_back(extra.key);
  // Runs after required extras are appended, so the order must list them as well. With `a`, `b`
  // and extra `x`, the order `x, a, b` passes, while `a, b` fails on size.
  if (!input.required_order.keys.empty()) {
    if (input.required_order.reason.empty()) refuse("`required` reordered without its reason", "required");
    Json reordered = Json::array();
    for (std::string_view key : input.required_order.keys) reordered.push_back(key);
    const Json& required = schema["required"];
    if (reordered.size() != required.size() ||
        !std::is_permutation(reordered.begin(), reordered.end(), required.begin()))
      refuse("`required` reordered into other members", "required");
    schema["required"] = std::move(reordered);
  }
  Json& properties = schema["properties"];
  for (const ExtraProperty& extra : input.extras) {
    if (extra.reason.empty()) refuse("a property without a member or a reason", extra.key);
    if (properties.contains(std::string(extra.key))) refuse("a property that is also a member", extra.key);
    properties[std::string(extra.key)] = extra.schema;
  }
  return schema;
}

BoundWords in_words(std::string sentence) {
  return [sentence = std::move(sentence)](const Refused&) -> std::optional<std::string> { return sentence; };
}

// Copies the text, so the returned function does not depend on the caller's view staying alive.
BoundWords in_words(std::string_view sentence) {
  return in_words(std::string(sentence));
}

namespace {

// The keywords of a note's bounds that its words are for: what refuses a value, not what describes it.
std::vector<std::string> bound_keywords(const Json& adds) {
  std::vector<std::string> keywords;
  if (!adds.is_object()) return keywords;
  for (const auto& [key, _] : adds.items())
    if (key != "type" && key != "items" && key != "description" && key != "default") keywords.push_back(key);
  return keywords;
}

}  // namespace

namespace {

// The arguments as the tool reads them into its record: without the members the catalogue adds to the
// record's, and with a conversation the record does not hold replaced by a session, as the binding does.
Json as_the_record_reads(Json arguments, const std::vector<std::string>& members) {
  if (!arguments.is_object()) return arguments;
  const auto holds = [&](std::string_view key) {
    return std::find(members.begin(), members.end(), key) != members.end();
  };
  for (const char* added : {"project", "request_id", "response_view"})
    if (!holds(added)) arguments.erase(added);
  if (!holds("conversation") && arguments.contains("conversation")) {
    arguments.erase("conversation");
    if (!arguments.contains("session") || arguments["session"].is_null())
      arguments["session"] = "01J00000000000000000000000";
  }
  return arguments;
}

// `words`, for arguments the record reads.
BoundWords once_read(const RecordInput& input, BoundWords words) {
  if (!input.reads || !words) return words;
  std::vector<std::string> members;
  // Names are copied into strings because the returned function may outlive `input`.
  for (const FieldMeta& field : input.fields) members.emplace_back(field.key);
  return [reads = input.reads, members = std::move(members),
          words = std::move(words)](const Refused& refused) -> std::optional<std::string> {
    if (!reads(as_the_record_reads(refused.arguments, members))) return std::nullopt;
    return words(refused);
  };
}

}  // namespace

// Gives one bound per note that has refusal words or counts characters; other notes only shape the
// schema.
std::vector<MemberBound> member_bounds(const RecordInput& input) {
  std::vector<MemberBound> bounds;
  for (const MemberNote& note : input.notes) {
    if (!note.refusal && !note.counts_characters) continue;
    std::string member;
    // Turns the dotted path into a slashed one: `steps.id` becomes `/steps/id` once the leading
    // slash is added.
    for (const char c : note.member) member += c == '.' ? '/' : c;
    auto items = note.adds.find("items");
    bounds.push_back(
        {.member = "/" + member,
         .keywords = note.refused_by.empty() ? bound_keywords(note.adds) : note.refused_by,
         .item_keywords = items == note.adds.end() ? std::vector<std::string>{} : bound_keywords(*items),
         .within = note.within,
         .words = once_read(input, note.refusal),
         .counts_characters = note.counts_characters});
  }
  return bounds;
}

// Drops `type` so that merging these additions in `property` leaves the shape's own type in place.
Json besides_type(Json schema) {
  schema.erase("type");
  return schema;
}

MemberNote revision_note(std::string_view member) {
  return MemberNote{.member = member, .adds = besides_type(bounded_integer_property())};
}

MemberNote branch_note() {
  return MemberNote{.member = "branch",
                    .adds = object_of({{"description", branch_property().at("description")}})};
}

// Carries no value: `property` takes it from the record's defaults and refuses if it is missing or
// null.
MemberNote default_note(std::string_view member) {
  return MemberNote{.member = member, .publishes_default = true};
}

// Lists top-level keys only: members, then extras, then `conversation` when a selector is in use,
// as that key is in neither list.
std::vector<std::string> published_keys(const RecordInput& input) {
  std::vector<std::string> keys;
  for (const FieldMeta& field : input.fields) keys.emplace_back(field.key);
  for (const ExtraProperty& extra : input.extras) keys.emplace_back(extra.key);
  if (input.selector != SessionSelector::None) keys.emplace_back("conversation");
  return keys;
}

}  // namespace kiv::mcp::schema

// The check of a call's arguments against a tool's published input schema,
// made before anything of the call runs: every keyword the schemas use
// (type, enum, const, minLength, maxLength, minimum, maximum, pattern, items,
// minItems, maxItems, maxProperties, propertyNames, properties, required,
// additionalProperties, anyOf, oneOf) is held as JSON Schema defines it, with
// lengths counted in characters (code points) and patterns found anywhere in
// the text, as ECMAScript finds them.
//
// A refusal's details name the first member that failed, as a JSON pointer,
// what the schema takes there in JSON's words ("at most 100", "a string of at
// least 1 character", "one of a, b") and what stood there. Its message is the
// one schema error of the argument records (args::kSchemaMismatch), but where
// the tool says a bound of one member in its own rule's words (MemberBound):
// a value that bound refuses is refused in those words, the sentence the tool
// and the command line give the same rule, with the same details.
//
// Two rules go beyond JSON Schema. In the alternatives of an `anyOf`, a
// required member given as null counts as not given, as every tool reads a null
// selector (`session` or `conversation`) as none. And a `maxLength` bounds a
// text's UTF-8 bytes as well as its characters: the tools count a text's
// bound in bytes, and publish that bound, which no text the tool takes
// exceeds in characters either; a validator that counts characters lets
// through the texts of many-byte characters that this check refuses. A text
// whose tool counts its characters says so (MemberBound::counts_characters).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// What the schema refused: the call's arguments, the member refused (a JSON pointer) and the keyword
// that refused it.
struct Refused {
  const core::Json& arguments;
  std::string_view pointer;
  std::string_view keyword;
};

// The words of a refused bound.
using BoundWords = std::function<std::optional<std::string>(const Refused& refused)>;

// The value at a pointer into the arguments; none where the pointer names nothing.
const core::Json* value_at(const core::Json& arguments, std::string_view pointer);

// What a tool says of the bounds of one member besides its schema.
struct MemberBound {
  // The member, as a JSON pointer without element indices ("/observation/observed_at").
  std::string member;
  // The keywords of the member's own schema, and of its elements' schema, that `words` is for.
  std::vector<std::string> keywords;
  std::vector<std::string> item_keywords;
  // `words` is also for every refusal inside the member's value, whatever its keyword: a value the tool
  // takes whole and checks by its own rules.
  bool within = false;
  // The InvalidInput text the tool's rule refuses the arguments in; none (or no function): the schema
  // error's.
  BoundWords words;
  // A text whose maxLength counts characters, not bytes.
  bool counts_characters = false;
};

// By tool name.
using MemberBounds = std::map<std::string, std::vector<MemberBound>, std::less<>>;

// The input schemas of a catalogue's tools, each pattern they hold compiled
// once; a pattern that does not compile, or a bound naming no member of its
// tool's schema, is a programming error and stops the program.
class ArgumentChecks {
 public:
  explicit ArgumentChecks(std::vector<Tool> tools, MemberBounds bounds = {});

  // Success, or the schema error; success for a tool the catalogue does not list.
  core::Status check(std::string_view tool, const core::Json& arguments) const;

  struct Patterns;

 private:
  std::map<std::string, core::Json, std::less<>> schemas_;
  MemberBounds bounds_;
  std::shared_ptr<const Patterns> patterns_;
};

}  // namespace kiv::mcp::schema

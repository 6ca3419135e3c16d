// The check of a call's arguments against a tool's published input schema,
// made before anything of the call runs: every keyword the schemas use
// (type, enum, const, minLength, maxLength, minimum, maximum, pattern, items,
// minItems, maxItems, maxProperties, propertyNames, properties, required,
// additionalProperties, anyOf, oneOf) is held as JSON Schema defines it, with
// lengths counted in characters (code points) and patterns found anywhere in
// the text, as ECMAScript finds them.
//
// A refusal is the one schema error of the argument records
// (args::kSchemaMismatch): its details name the first member that failed, as a
// JSON pointer, what the schema takes there in JSON's words ("at most 100",
// "a string of at least 1 character", "one of a, b") and what stood there.
//
// Two rules go beyond JSON Schema. In the alternatives of an `anyOf`, a
// required member given as null counts as not given, as every tool reads a null
// selector (`session` or `conversation`) as none. And a `maxLength` bounds a
// text's UTF-8 bytes as well as its characters: every tool counts a text's
// bound in bytes, and publishes that bound, which no text the tool takes
// exceeds in characters either; a validator that counts characters lets
// through the texts of many-byte characters that this check refuses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

// The input schemas of a catalogue's tools, each pattern they hold compiled
// once; a pattern that does not compile is a programming error and stops the
// program.
class ArgumentChecks {
 public:
  explicit ArgumentChecks(std::vector<Tool> tools);

  // Success, or the schema error; success for a tool the catalogue does not list.
  core::Status check(std::string_view tool, const core::Json& arguments) const;

  struct Patterns;

 private:
  std::map<std::string, core::Json, std::less<>> schemas_;
  std::shared_ptr<const Patterns> patterns_;
};

}  // namespace kiv::mcp::schema

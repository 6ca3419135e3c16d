// Reading a YAML document into a Json value with hard caps, so that hostile
// text (alias bombs, deep nesting) costs bounded time and memory.
//
// Scalars resolve as in the YAML 1.2 core schema: null (~, null, Null, NULL,
// empty), booleans (true/True/TRUE, false/False/FALSE), integers (decimal, 0o
// octal, 0x hex), floats (decimal with fraction or exponent; .inf and .nan,
// which JSON cannot hold, become null); everything else, and every quoted or
// block scalar, is a string. Mapping keys become strings: strings as they
// stand, booleans as "true"/"false", integers in decimal, finite floats in
// their shortest form; a null, collection, tagged or non-finite key fails. A
// node with an explicit tag becomes a one-member object {tag: value}, the tag
// written in its shorthand ("!!str", "!local") where it has one. A repeated
// key in one mapping fails, including two keys that become the same text (`1`
// and "1"), so no entry is ever dropped. Aliases are expanded; every expanded
// node counts against `max_nodes` and `max_output`.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/yaml/yaml_marks.hpp"

namespace kiv::core::yaml {

struct YamlLimits {
  // Containers open at once, alias expansions included.
  int max_depth = json::kMaxDepth;
  // Nodes of the converted value, alias expansions included; 0 means
  // 65536 plus four per byte of input.
  size_t max_nodes = 0;
  // Size of the converted value, alias expansions included: one per node plus
  // the bytes of its scalars, keys and tags, close to its compact JSON length.
  // 0 means 65536 plus two per byte of input: a document written out in full
  // stays below that, while aliases cannot make the value, and the time and
  // memory it takes, more than a small multiple of the text.
  size_t max_output = 0;
};

// A failed read: the InvalidInput error "yaml: {what} at line L column C" (or
// "yaml: {what}" where no place applies, as for the caps and a missing
// document), and the place as fields. The error's location carries the same
// line and column.
struct YamlReadError {
  Error error;
  std::optional<YamlPosition> position;
};

// Reads a text that must hold exactly one document: an empty or comment-only
// text fails with "yaml: stream has no document", a second document with
// "yaml: more than one document".
std::expected<Json, YamlReadError> read_yaml_document(std::string_view text, YamlLimits limits = {});

// As read_yaml_document, except that a text with no document reads as null.
Result<Json> yaml_to_json(std::string_view text, YamlLimits limits = {});

// Whether `text`, written as an untagged plain scalar, reads back as that
// string rather than as null, a boolean or a number ("true", "1", "" do not).
bool plain_scalar_reads_as_string(std::string_view text);

}  // namespace kiv::core::yaml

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
// key in one mapping fails. Aliases are expanded; every expanded node counts
// against `max_nodes`. A stream with no document is null; more than one
// document fails.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::yaml {

struct YamlLimits {
  // Containers open at once, alias expansions included.
  int max_depth = json::kMaxDepth;
  // Nodes of the converted value, alias expansions included; 0 means
  // 65536 plus four per byte of input.
  size_t max_nodes = 0;
};

// Failures are InvalidInput errors "yaml: {what} at line L column C" (or
// "yaml: {what}" for the caps).
Result<Json> yaml_to_json(std::string_view text, YamlLimits limits = {});

}  // namespace kiv::core::yaml

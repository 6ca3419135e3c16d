// The document index of the format-preserving YAML edit engine: one YAML document read into a
// tree of nodes in which every node knows the bytes it occupies, so that an edit can replace
// exactly those bytes and leave comments, blank lines, quoting, indentation and key order as
// they were.
//
// An edit is only safe when every byte can be attributed to one node with certainty, so the
// index refuses what it cannot attribute: aliases, anchors, tags, complex or merge or repeated
// keys, a comment between a key and its block scalar header, and more than one document. Those
// refusals are MutationUnsupported; text that is not YAML is InvalidInput "YAML mutation
// syntax: ...".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::source::yaml_edit {

enum class ScalarStyle { plain, single_quoted, double_quoted, literal, folded };

enum class YamlNodeKind { Scalar, Mapping, Sequence };

struct YamlEntry;

// One node. Offsets are bytes into the UTF-8 text, on character boundaries; the node occupies
// [start, end). A block collection that is a mapping value starts right after its key's colon;
// a flow collection spans its brackets; a block scalar spans its header, its lines and the
// blank lines after them.
struct YamlNode {
  YamlNodeKind kind = YamlNodeKind::Scalar;
  // Scalar: the content as the parser reports it (unquoted, folded).
  std::string value;
  ScalarStyle style = ScalarStyle::plain;
  // Mapping: entries in document order; column (in characters) of the first key, or of the
  // parent for a mapping without entries.
  std::vector<YamlEntry> entries;
  size_t column = 0;
  // Sequence: items in document order.
  std::vector<YamlNode> items;
  // Mapping or sequence written in braces or brackets.
  bool flow = false;
  size_t start = 0;
  size_t end = 0;

  const YamlNode* find(std::string_view key) const;
};

struct YamlEntry {
  std::string key;
  YamlNode value;
};

// Deepest level below the root that the index accepts.
inline constexpr size_t kMaxYamlEditDepth = 128;

// Reads the whole text as exactly one document.
core::Result<YamlNode> parse_single_document(std::string_view text);

// 0-based column of `offset` in characters from the last line feed before it (a carriage
// return is an ordinary character).
size_t column_of(std::string_view text, size_t offset);

// The offset just after the first line feed at or after `offset`, or the text's length.
size_t next_line_start(std::string_view text, size_t offset);

// Where a scalar that starts at `start` ends, by the written form alone.
core::Result<size_t> scalar_end(std::string_view text, size_t start, ScalarStyle style, bool is_key,
                                bool flow, size_t parent_column);

}  // namespace kiv::source::yaml_edit

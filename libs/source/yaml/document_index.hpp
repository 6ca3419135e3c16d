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
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::source::yaml {

// One byte each, so that a node's kind, style and flow flag share a word.
enum class ScalarStyle : uint8_t { plain, single_quoted, double_quoted, literal, folded };

enum class YamlNodeKind : uint8_t { Scalar, Mapping, Sequence };

// The children of a collection: a run of elements that the document owns.
template <class T>
class YamlChildren {
 public:
  YamlChildren() = default;
  YamlChildren(const T* first, size_t count) : first_(first), count_(count) {}
  const T* begin() const { return first_; }
  const T* end() const { return first_ + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](size_t i) const { return first_[i]; }
  const T& front() const { return first_[0]; }
  const T& back() const { return first_[count_ - 1]; }

 private:
  const T* first_ = nullptr;
  size_t count_ = 0;
};

struct YamlEntry;

// One node: 24 bytes, so that the tree of a ledger takes about as much memory as its text.
// Offsets are bytes into the UTF-8 text, on character boundaries; the node occupies
// [start, end). A block collection that is a mapping value starts right after its key's colon;
// a flow collection spans its brackets; a block scalar spans its header, its lines and the
// blank lines after them.
//
// A document of ten thousand records holds over a hundred thousand nodes, and every page of
// memory they fill costs a fault in a fresh process, so a node keeps its content or its
// children in one shared place and its offsets in 32 bits (the index refuses longer texts).
class YamlNode {
 public:
  uint32_t start = 0;
  uint32_t end = 0;
  // Mapping: column (in characters) of the first key, or of the parent for a mapping without
  // entries.
  uint32_t column : 26 = 0;
  YamlNodeKind kind : 2 = YamlNodeKind::Scalar;
  ScalarStyle style : 3 = ScalarStyle::plain;
  // Mapping or sequence written in braces or brackets.
  bool flow : 1 = false;

  // Scalar: the content as the parser reports it (unquoted, folded), in the indexed text where
  // it stands there as written, else in the document. Empty for a collection.
  std::string_view value() const {
    return kind == YamlNodeKind::Scalar ? std::string_view(static_cast<const char*>(data_), size_)
                                        : std::string_view();
  }
  // Mapping: entries in document order. Empty for any other node.
  YamlChildren<YamlEntry> entries() const;
  // Sequence: items in document order. Empty for any other node.
  YamlChildren<YamlNode> items() const {
    return kind == YamlNodeKind::Sequence ? YamlChildren<YamlNode>(static_cast<const YamlNode*>(data_), size_)
                                          : YamlChildren<YamlNode>();
  }

  const YamlNode* find(std::string_view key) const;

  // For the indexer: the node's content, or its children settled in the document. Both are
  // shorter than the text, which the index keeps below 64 MiB.
  void set_value(std::string_view value) {
    data_ = value.data();
    size_ = static_cast<uint32_t>(value.size());
  }
  template <class T>
  void set_children(YamlChildren<T> children) {
    data_ = children.begin();
    size_ = static_cast<uint32_t>(children.size());
  }

 private:
  uint32_t size_ = 0;
  const void* data_ = nullptr;
};

struct YamlEntry {
  std::string_view key;
  YamlNode value;
};

inline YamlChildren<YamlEntry> YamlNode::entries() const {
  return kind == YamlNodeKind::Mapping ? YamlChildren<YamlEntry>(static_cast<const YamlEntry*>(data_), size_)
                                       : YamlChildren<YamlEntry>();
}

// Bump storage for the nodes and scalar contents of one document. A document of ten thousand
// records holds some hundred thousand nodes, which one allocation each would make cost more
// than the parse, and blocks that grow one after another would each be fresh memory to fault
// in; so the first block is sized from the text, and large blocks are backed by the kernel a
// stretch at a time, ahead of use, rather than one page fault per page. Everything stored is
// trivially destructible.
class YamlStorage {
 public:
  // Sizes the first block; takes effect before anything is stored.
  void expect(size_t bytes) { first_block_bytes_ = bytes; }
  void* allocate(size_t bytes, size_t alignment);

 private:
  void add_block(size_t at_least);
  void back_up_to(std::byte* used);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t first_block_bytes_ = 64 * 1024;
  size_t reserved_ = 0;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  // Pages of the current block before this one are backed already (or are left to fault).
  std::byte* backed_ = nullptr;
};

// An indexed document. Its nodes live in the document and view the indexed text, which must
// outlive it; moving the document keeps every node where it is.
class YamlDocument {
 public:
  const YamlNode& root() const { return root_; }

 private:
  friend core::Result<YamlDocument> parse_single_document(std::string_view text);
  YamlNode root_;
  YamlStorage storage_;
};

// Longest text the index accepts: offsets take 32 bits and columns 26.
inline constexpr size_t kMaxYamlEditBytes = (size_t{1} << 26) - 1;

// Deepest level below the root that the index accepts.
inline constexpr size_t kMaxYamlEditDepth = 128;

// Reads the whole text as exactly one document. The document views `text`: keep it alive.
core::Result<YamlDocument> parse_single_document(std::string_view text);

// 0-based column of `offset` in characters from the last line feed before it (a carriage
// return is an ordinary character).
size_t column_of(std::string_view text, size_t offset);

// The offset just after the first line feed at or after `offset`, or the text's length.
size_t next_line_start(std::string_view text, size_t offset);

// Where a scalar that starts at `start` ends, by the written form alone.
core::Result<size_t> scalar_end(std::string_view text, size_t start, ScalarStyle style, bool is_key,
                                bool flow, size_t parent_column);

}  // namespace kiv::source::yaml

/*
 * Keeps one record per distinct text and fills its parts on demand: the JSON value, the node index
 * and two screening flags. The reading calls go through entry(), which finds the record by
 * comparing bytes or appends an empty one, and then do the work only if that part is still unset.
 * When core::kCrossCheck is on, they repeat the work and report a result that differs from the
 * kept one.
 */
#include "source/yaml/document_reads.hpp"

#include "core/cross_check.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::source::yaml {
namespace {

bool same_value(const DocumentReads::Value& a, const DocumentReads::Value& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return core::json::json_equal(*a, *b);
  return a.error().error.text == b.error().error.text && a.error().position == b.error().position;
}

bool same_node(const YamlNode& a, const YamlNode& b) {
  // value() is empty for collections, and entries() and items() are empty for other kinds, so
  // these checks serve all three kinds of node.
  if (a.start != b.start || a.end != b.end || a.column != b.column || a.kind != b.kind ||
      a.style != b.style || a.flow != b.flow || a.value() != b.value())
    return false;
  // Equal sizes must be settled first, because the loops index b with a's bounds.
  if (a.entries().size() != b.entries().size() || a.items().size() != b.items().size()) return false;
  for (size_t i = 0; i < a.entries().size(); ++i)
    if (a.entries()[i].key != b.entries()[i].key || !same_node(a.entries()[i].value, b.entries()[i].value))
      return false;
  for (size_t i = 0; i < a.items().size(); ++i)
    if (!same_node(a.items()[i], b.items()[i])) return false;
  return true;
}

bool same_index(const core::Result<YamlDocument>& a, const core::Result<YamlDocument>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return same_node(a->root(), b->root());
  return a.error().kind == b.error().kind && a.error().text == b.error().text;
}

}  // namespace

DocumentReads::Text* DocumentReads::find(std::string_view text) {
  for (Text& held : texts_)
    if (held.bytes == text) return &held;
  return nullptr;
}

const DocumentReads::Text* DocumentReads::find(std::string_view text) const {
  for (const Text& held : texts_)
    if (held.bytes == text) return &held;
  return nullptr;
}

DocumentReads::Text& DocumentReads::entry(std::string_view text) {
  if (Text* held = find(text)) return *held;
  // Appending to the deque leaves existing records in place, so references returned earlier
  // survive this.
  return texts_.emplace_back(Text{.bytes = std::string(text)});
}

const DocumentReads::Value& DocumentReads::value(std::string_view text) {
  Text& held = entry(text);
  if (!held.value) {
    // A failed read is kept too: the optional is then set and holds the error, so malformed text
    // is not parsed again.
    held.value = core::yaml::read_yaml_document(held.bytes);
  } else if constexpr (core::kCrossCheck) {
    if (!same_value(*held.value, core::yaml::read_yaml_document(text)))
      core::cross_check_failed("a YAML text's kept value", "the text read again gives another value");
  }
  return *held.value;
}

const core::Json* DocumentReads::held_value(std::string_view text) const {
  const Text* held = find(text);
  // Null covers three cases: text not held, value never read, and a read that failed.
  if (!held || !held->value || !*held->value) return nullptr;
  return &**held->value;
}

const core::Result<YamlDocument>& DocumentReads::index(std::string_view text) {
  Text& held = entry(text);
  if (!held.index) {
    // Parse the held copy, not the argument: the document views its text, and the caller's buffer
    // may go away first.
    held.index = parse_single_document(held.bytes);
  } else if constexpr (core::kCrossCheck) {
    if (!same_index(*held.index, parse_single_document(held.bytes)))
      core::cross_check_failed("a YAML text's kept index", "the text indexed again gives another index");
  }
  return *held.index;
}

core::Status DocumentReads::reject_secret_text(std::string_view text) {
  Text& held = entry(text);
  if (held.text_clean && !core::kCrossCheck) return {};
  core::Status screened = core::secrets::reject_secret_text(text);
  if (held.text_clean && !screened)
    core::cross_check_failed("a YAML text screened clean before", "the text screened again is refused");
  // Only a pass is recorded, so a refused text is screened again on each call.
  if (screened) held.text_clean = true;
  return screened;
}

bool DocumentReads::value_screened(std::string_view text) const {
  const Text* held = find(text);
  return held && held->value_clean;
}

void DocumentReads::mark_value_screened(std::string_view text) {
  entry(text).value_clean = true;
}

// With null reads the result refers into own, which must outlive it; otherwise own is left
// untouched.
const DocumentReads::Value& read_value(DocumentReads* reads, std::string_view text,
                                       std::optional<DocumentReads::Value>& own) {
  if (reads) return reads->value(text);
  own = core::yaml::read_yaml_document(text);
  return *own;
}

}  // namespace kiv::source::yaml

/*
 * Finds one ledger record in a screened text, reads its value, and produces the text with some of
 * its fields changed. Markdown records are found by external key and edited by the Markdown
 * modules, while a YAML record is reached by walking a pointer through the parsed document. An
 * edited YAML text is parsed again and compared with the old document holding the changed record,
 * and it is returned only when the two agree. Parsed YAML stays inside a DocumentReads object,
 * which must outlive the pointers taken from it.
 */
#include "source/ledger_batch/record_fields.hpp"

#include "core/yaml/yaml_to_json.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/yaml/record_edits.hpp"

namespace kiv::source::ledger_batch {
namespace {

using core::Error;
using core::Json;

// The value of `text` through `reads`; `message` when it is not YAML.
core::Result<const Json*> read_yaml(yaml::DocumentReads& reads, std::string_view text,
                                    std::string_view message) {
  const yaml::DocumentReads::Value& read = reads.value(text);
  if (!read) return std::unexpected(Error::invalid_input(std::string(message)));
  return &*read;
}

bool is_list_index(std::string_view s) {
  // Stopping at 18 digits keeps the later std::stoull within 64 bits, so it cannot throw. "0"
  // passes, while "", "-1" and "01" do not, which leaves each item a single spelling.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One walk for both constness: the edit below sets members on the node it finds.
template <class J>
J* walk_pointer(J& document, std::string_view pointer) {
  J* node = &document;
  if (pointer.empty()) return node;
  if (pointer.front() != '/') return nullptr;
  std::string_view rest = pointer.substr(1);
  // For "/work_items/0" the first pass takes "work_items" and leaves "0"; the second finds no
  // slash and returns item 0. A trailing slash leaves an empty segment, which in an object is
  // looked up as an empty key.
  while (true) {
    size_t slash = rest.find('/');
    std::string segment = yaml::unescape_pointer_segment(rest.substr(0, slash));
    if (node->is_object()) {
      auto it = node->find(segment);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array() && is_list_index(segment)) {
      size_t index = std::stoull(segment);
      if (index >= node->size()) return nullptr;
      node = &(*node)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return node;
    rest.remove_prefix(slash + 1);
  }
}

bool equal_replaced(const Json& value, const Json& document, std::string_view rest, const Json& replacement) {
  if (rest.empty()) return core::json::json_equal(value, replacement);
  rest.remove_prefix(1);  // the '/'
  const size_t slash = rest.find('/');
  const std::string segment = yaml::unescape_pointer_segment(rest.substr(0, slash));
  // The slash stays at the front of the remainder because the next call strips one:
  // "/work_items/0" splits into "work_items" and "/0", then into "0" and an empty rest, where the
  // replacement is compared.
  const std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (value.type() != document.type()) return false;
  if (document.is_object()) {
    const auto& x = value.get_ref<const Json::object_t&>();
    const auto& y = document.get_ref<const Json::object_t&>();
    if (x.size() != y.size()) return false;
    // Only `i` is tested against its end, so the size check above is what keeps `j` in range.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first) return false;
      const bool same = i->first == segment ? equal_replaced(i->second, j->second, after, replacement)
                                            : core::json::json_equal(i->second, j->second);
      if (!same) return false;
    }
    return true;
  }
  if (!document.is_array() || value.size() != document.size() || !is_list_index(segment)) return false;
  const size_t index = std::stoull(segment);
  for (size_t i = 0; i < document.size(); ++i) {
    const bool same = i == index ? equal_replaced(value[i], document[i], after, replacement)
                                 : core::json::json_equal(value[i], document[i]);
    if (!same) return false;
  }
  return true;
}

}  // namespace

bool equals_with_replacement(const Json& value, const Json& document, std::string_view pointer,
                             const Json& replacement) {
  // Without this check a pointer that names nothing could still give true: for {"a":1} on both
  // sides and "/b", no member matches the segment, all compare equal and the replacement is never
  // looked at. It also guarantees the leading slash that equal_replaced strips.
  if (!resolve_record_pointer(document, pointer)) return false;
  return equal_replaced(value, document, pointer, replacement);
}

const Json* resolve_record_pointer(const Json& document, std::string_view pointer) {
  return walk_pointer(document, pointer);
}

Json* resolve_record_pointer(Json& document, std::string_view pointer) {
  return walk_pointer(document, pointer);
}

core::Result<Json> read_record_value(const locator::SourceSnapshot& snapshot,
                                     const manifest::SourceSpec& spec, const core::WorkItem& record,
                                     yaml::DocumentReads* reads) {
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  if (spec.adapter == kMarkdownLedgerAdapter) {
    KIV_TRY_ASSIGN(auto records, markdown_records::parse_markdown_records(text, spec));
    // Markdown records are selected by external key; the record's source pointer plays no part
    // here.
    const auto* found = markdown_records::find_first_markdown_record(records, record.meta.external_key);
    if (!found)
      return std::unexpected(Error::mutation_unsupported("batch writes require explicit Markdown IDs"));
    return found->fields;
  }
  yaml::DocumentReads own;
  KIV_TRY_ASSIGN(const Json* document, read_yaml(reads ? *reads : own, text, "invalid YAML ledger"));
  const auto& pointer = record.meta.source_ref.pointer;
  if (!pointer) return std::unexpected(Error::invalid_input("exact record pointer required"));
  const Json* value = resolve_record_pointer(*document, *pointer);
  if (!value) return std::unexpected(Error::invalid_input("missing ledger record"));
  // The node is copied out, since the document it belongs to may sit in `own`, which ends with
  // this call.
  return *value;
}

core::Result<std::string> apply_record_fields(const locator::SourceSnapshot& snapshot,
                                              const manifest::SourceSpec& spec, const core::WorkItem& record,
                                              const RecordFieldValues& fields, yaml::DocumentReads* reads) {
  if (spec.adapter == kMarkdownLedgerAdapter) {
    KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
    Json changes = Json::object();
    // Canonical names and values go to the Markdown editor as they are; the field and status
    // mapping below applies to YAML only.
    for (const auto& [name, value] : fields) changes[name] = value;
    return editing::edit_markdown_task(text, spec, record.meta.external_key, changes);
  }
  KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  // The text is screened and read once: the record's current value and the expected document
  // both come from that one reading.
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  yaml::DocumentReads own;
  yaml::DocumentReads& read = reads ? *reads : own;
  KIV_TRY_ASSIGN(const Json* before, read_yaml(read, text, "invalid YAML ledger"));
  const auto& pointer = record.meta.source_ref.pointer;
  if (!pointer) return std::unexpected(Error::invalid_input("exact record pointer required"));
  const Json* target = resolve_record_pointer(*before, *pointer);
  if (!target) return std::unexpected(Error::invalid_input("missing ledger record"));
  yaml::FieldEdits edits;
  for (const auto& [name, value] : fields) {
    KIV_TRY_ASSIGN(Json written, mapping::resolve_status_spelling(mapping, name, value, *target));
    std::string source_name = mapping::mapped_field_name(mapping, name);
    if (target->is_object()) {
      auto it = target->find(source_name);
      if (it != target->end() && core::json::json_equal(*it, written)) continue;
    }
    edits[source_name] = std::move(written);
  }
  // Nothing differs, so the text goes back byte for byte, without indexing or a second parse.
  if (edits.empty()) return std::string(text);

  // A target that is not a mapping skips the comparison in the loop, so any requested field
  // reaches this refusal.
  if (!target->is_object()) return std::unexpected(Error::invalid_input("record mapping required"));
  // The edits go into a copy because `*target` is part of `*before`, which has to keep the old
  // facts for the final comparison.
  Json changed = *target;
  for (const auto& [name, value] : edits) changed[name] = value;
  const core::Result<yaml::YamlDocument>& index = read.index(text);
  if (!index) return core::fail(index.error());
  KIV_TRY_ASSIGN(std::string edited, yaml::apply_yaml_edits(*index, text, *pointer, edits));
  KIV_TRY_ASSIGN(const Json* reread, read_yaml(read, edited, "invalid edited YAML"));
  // `before` is used here after another text went through the same reads, so a value read earlier
  // must stay in place when a later one is added. The comparison fails if the edit touched another
  // record, lost a key or wrote a value that parses differently.
  if (!equals_with_replacement(*reread, *before, *pointer, changed))
    return std::unexpected(Error::mutation_unsupported("batch edit changed unrelated source facts"));
  return edited;
}

}  // namespace kiv::source::ledger_batch

// YAML document index and record edits: indexing must fail cleanly or give ranges that lie in
// the text on character boundaries; an accepted edit must read back as the old document with
// exactly the requested fields set.
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "fuzz_target.hpp"
#include "source/yaml/document_index.hpp"
#include "source/yaml/record_edits.hpp"

namespace yaml_edit = kiv::source::yaml;
using kiv::core::Json;

namespace {

bool on_boundary(std::string_view text, size_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

void check_ranges(std::string_view text, const yaml_edit::YamlNode& root) {
  // Each node with whether it is a mapping value, whose block mapping starts at the colon.
  std::vector<std::pair<const yaml_edit::YamlNode*, bool>> pending{{&root, false}};
  while (!pending.empty()) {
    const auto [node, is_value] = pending.back();
    pending.pop_back();
    std::string where = std::to_string(node->start) + ".." + std::to_string(node->end);
    KIV_FUZZ_CHECK(node->start <= node->end && node->end <= text.size(), where);
    KIV_FUZZ_CHECK(on_boundary(text, node->start) && on_boundary(text, node->end), where);
    // Otherwise a block mapping starts at its first key, whose column it records.
    if (node->kind == yaml_edit::YamlNodeKind::Mapping && !node->flow && !is_value &&
        !node->entries().empty())
      KIV_FUZZ_CHECK(node->column == yaml_edit::column_of(text, node->start),
                     where + " column " + std::to_string(node->column));
    // Siblings follow one another without overlap: no value or item takes the next one's text.
    const yaml_edit::YamlNode* previous = nullptr;
    auto follows = [&](const yaml_edit::YamlNode& child) {
      if (previous)
        KIV_FUZZ_CHECK(previous->end <= child.start, where + " child " + std::to_string(previous->start) +
                                                         ".." + std::to_string(previous->end) + " before " +
                                                         std::to_string(child.start));
      previous = &child;
    };
    for (const auto& e : node->entries()) {
      follows(e.value);
      pending.emplace_back(&e.value, true);
    }
    for (const auto& item : node->items()) {
      follows(item);
      pending.emplace_back(&item, false);
    }
  }
}

// Values whose text forms differ by style: unsafe plain texts, quotes, line breaks of every
// kind, edge white space, and structured values.
Json pick_value(uint64_t h) {
  static const char* const kTexts[] = {
      "plain",
      "true",
      "",
      " lead",
      "a: b",
      "it's",
      "a\nb",
      "a\n\nb\n",
      "x\n",
      "x\n\n",
      "#x",
      "- a",
      "a\xe2\x80\xa8"
      "b",
      "tab\there",
      "\xc3\xa9t\xc3\xa9",
      "a\n  b\nc",
      "12",
      "null",
      "[x]",
      "'q'",
  };
  constexpr size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);
  size_t pick = h % (kTextCount + 3);
  if (pick < kTextCount) return Json(kTexts[pick]);
  if (pick == kTextCount) return Json(-7);
  if (pick == kTextCount + 1) return Json::parse(R"({"b":[1,"x"],"a":null})");
  return Json(false);
}

uint64_t fnv(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::as_text(data, size);
  auto document = yaml_edit::parse_single_document(text);
  if (!document) return 0;
  const yaml_edit::YamlNode* root = &document->root();
  check_ranges(text, *root);
  if (root->kind != yaml_edit::YamlNodeKind::Mapping) return 1;

  // The record: the root, the first entry whose value is a mapping, or the first item of the
  // first entry whose value is a list that starts with a mapping (a ledger's work item).
  std::string pointer;
  std::string json_pointer;
  const yaml_edit::YamlNode* record = root;
  uint64_t h = fnv(text);
  for (const auto& e : root->entries()) {
    if (h % 3 == 0 || e.key.find_first_of("/~") != std::string::npos) break;
    if (h % 3 == 1 && e.value.kind == yaml_edit::YamlNodeKind::Mapping) {
      pointer = json_pointer = "/" + std::string(e.key);
      record = &e.value;
      break;
    }
    if (h % 3 == 2 && e.value.kind == yaml_edit::YamlNodeKind::Sequence && !e.value.items().empty() &&
        e.value.items()[0].kind == yaml_edit::YamlNodeKind::Mapping) {
      pointer = "/" + std::string(e.key) + "/+0";
      json_pointer = "/" + std::string(e.key) + "/0";
      record = &e.value.items()[0];
      break;
    }
  }
  yaml_edit::FieldEdits edits;
  if (!record->entries().empty())
    edits[std::string(record->entries()[(h >> 8) % record->entries().size()].key)] = pick_value(h >> 16);
  edits["fuzz_added"] = pick_value(h >> 32);

  auto old_value = kiv::core::yaml::read_yaml_document(text);
  auto edited = yaml_edit::apply_yaml_edits(text, pointer, edits);
  if (!edited || !old_value) return 1;
  // Keys that the reader spells differently (`1.50` reads as "1.5") are not comparable here.
  Json expected = *old_value;
  Json::json_pointer at(json_pointer);
  if (!expected.contains(at)) return 1;
  Json* target = &expected[at];
  if (!target->is_object() || target->contains("fuzz_added")) return 1;
  for (const auto& [name, value] : edits) {
    if (name != "fuzz_added" && !target->contains(name)) return 1;
    (*target)[name] = value;
  }
  auto read_back = kiv::core::yaml::read_yaml_document(*edited);
  KIV_FUZZ_CHECK(read_back.has_value(), *edited + "\n-> " + (read_back ? "" : read_back.error().error.text));
  KIV_FUZZ_CHECK(kiv::core::json::json_equal(*read_back, expected),
                 *edited + "\n-> " + kiv::core::json::compact(*read_back) + "\nexpected " +
                     kiv::core::json::compact(expected));
  return 1;
}

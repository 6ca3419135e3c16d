// YAML to JSON: the capped conversion must fail cleanly or give a value the JSON writers and
// reader agree on; compact JSON is YAML too, so the value must also survive a second pass.
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "fuzz_target.hpp"

namespace json = kiv::core::json;
namespace yaml = kiv::core::yaml;
using kiv::core::Json;

namespace {

// YAML allows at most 1024 characters for a key written without "? ", so compact JSON with a
// longer key is not YAML; libyaml refuses it as it should.
bool keys_fit_yaml(const Json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (!keys_fit_yaml(e)) return false;
  } else if (v.is_object()) {
    for (const auto& [key, e] : v.items()) {
      std::string quoted;
      json::append_quoted(quoted, key);
      if (quoted.size() > 1000 || !keys_fit_yaml(e)) return false;
    }
  }
  return true;
}

// DEL, the C1 controls and U+FFFE/U+FFFF: an escape in a double-quoted scalar gives them, JSON
// text carries them raw, and libyaml refuses them raw as control characters.
bool has_character_yaml_refuses_raw(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    char32_t c = kiv::core::text::decode_utf8(text, i, &n);
    if (kiv::core::text::is_control(c) || c == 0xFFFE || c == 0xFFFF) return true;
    i += n;
  }
  return false;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::as_text(data, size);
  auto value = yaml::yaml_to_json(text);
  if (!value) {
    std::string shown = value.error().display();
    KIV_FUZZ_CHECK(shown.find("yaml: ") != std::string::npos, shown);
    return 0;
  }
  std::string compact = json::compact(*value);
  auto read = json::parse(compact);
  KIV_FUZZ_CHECK(read.has_value() && json::json_equal(*read, *value), compact);
  // libyaml reads YAML 1.1, where NEL, U+2028 and U+2029 are line breaks, folded inside quoted
  // scalars; JSON text carries them raw.
  for (std::string_view line_break : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    if (compact.find(line_break) != std::string::npos) return 1;
  if (has_character_yaml_refuses_raw(compact)) return 1;
  if (!keys_fit_yaml(*value)) return 1;
  auto twice = yaml::yaml_to_json(compact);
  KIV_FUZZ_CHECK(twice.has_value(), compact + " -> " + (twice ? "" : twice.error().display()));
  KIV_FUZZ_CHECK(json::json_equal(*twice, *value), compact + " -> " + json::compact(*twice));
  return 1;
}

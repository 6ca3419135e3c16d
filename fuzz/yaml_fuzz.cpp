// YAML to JSON: the capped conversion must fail cleanly or give a value the JSON writers and
// reader agree on; compact JSON is YAML too, so the value must also survive a second pass.
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "fuzz_target.hpp"

namespace json = kiv::core::json;
namespace yaml = kiv::core::yaml;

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
  auto twice = yaml::yaml_to_json(compact);
  KIV_FUZZ_CHECK(twice.has_value(), compact + " -> " + (twice ? "" : twice.error().display()));
  KIV_FUZZ_CHECK(json::json_equal(*twice, *value), compact + " -> " + json::compact(*twice));
  return 1;
}

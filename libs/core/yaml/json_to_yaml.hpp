// Writing a Json value as a YAML document that reads back, through
// yaml_to_json, as the same value, with the same bytes on every run: block
// style, mapping keys in byte order, an empty sequence or mapping in flow form
// ("[]", "{}"), lines never folded, non-ASCII kept as it is. A string is
// written plain where it reads back as itself, and quoted otherwise ("true",
// "1" and "" in double quotes).
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::yaml {

// Errors: InvalidInput "yaml: <emitter's message>", or "yaml: value nests
// deeper than 127 levels" / "... contains text that is not valid UTF-8".
Result<std::string> json_to_yaml(const Json& value);

}  // namespace kiv::core::yaml

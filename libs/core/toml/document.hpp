// TOML documents read into the JSON value model, so that the record codec
// engine reads TOML configuration files exactly as it reads JSON: tables
// become objects, arrays arrays, integers signed integers, floats floating
// point, booleans booleans, and dates and times their TOML text.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::core::toml {

// The document as a JSON object; a syntax error (repeated keys included) is
// InvalidInput "TOML parse error at line L, column C: <description>"; a nan or
// inf float, which JSON cannot hold, is a Json error.
Result<Json> parse_document(std::string_view text);

}  // namespace kiv::core::toml

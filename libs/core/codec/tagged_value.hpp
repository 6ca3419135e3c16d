// Tagged records that also have an array form, the tag first (["resolved",
// "why", ["r"]] beside {"outcome": "resolved", ...}): the tag is read here,
// and the variant's own members are left for the variant's record reader.
#pragma once

#include <string_view>
#include <vector>

#include "core/codec/record.hpp"

namespace kiv::core::codec {

struct TaggedValue {
  size_t variant = 0;  // index in the names given
  Json members;        // the object without the tag, or the array without its first element
};

// Fails like read_tag for an object, with "missing field `{tag}`" for an empty
// array, and with "invalid type: …, expected internally tagged enum {name}"
// for any other value.
Result<TaggedValue> read_tagged_value(const Json& value, std::string_view tag,
                                      const std::vector<std::string_view>& names, std::string_view name);

}  // namespace kiv::core::codec

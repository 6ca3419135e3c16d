// The small argument checks that every project operation shares.
#pragma once

#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"

namespace kiv::mcp::hub {

// The refusal of a `request_id` that is not a JSON string.
inline constexpr std::string_view kRequestIdType = "request_id must be a string";
core::Error request_id_type_error();

// Removes `key` from an arguments object and returns its value; none when absent.
std::optional<core::Json> take_member(core::Json& arguments, std::string_view key);

// An absent value passes; a present one must be 40 or 64 hex digits.
core::Status check_source_sha(std::optional<std::string_view> source_sha);

}  // namespace kiv::mcp::hub

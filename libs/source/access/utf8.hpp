// UTF-8 checks of source bytes with the decoder's description of the first
// invalid sequence ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::source::access {

// Nothing for valid UTF-8, else the description of the first fault.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace kiv::source::access

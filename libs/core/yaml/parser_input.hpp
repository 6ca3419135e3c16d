// Handing a text to libyaml's parser.
#pragma once

#include <string_view>

struct yaml_parser_s;

namespace kiv::core::yaml {

// Sets `text` as the parser's input. libyaml asserts that the input pointer is not null, which
// an empty view's may be; an empty view reads as the empty text.
void set_parser_input(yaml_parser_s& parser, std::string_view text);

}  // namespace kiv::core::yaml

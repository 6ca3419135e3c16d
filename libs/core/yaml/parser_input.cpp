/*
 * Points libyaml's parser at the text without copying it, so the text must stay alive until
 * parsing is done.
 */
#include "core/yaml/parser_input.hpp"

#include <yaml.h>

namespace kiv::core::yaml {

void set_parser_input(yaml_parser_s& parser, std::string_view text) {
  static constexpr unsigned char kEmpty[] = "";
  const unsigned char* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(&parser, input, text.size());
}

}  // namespace kiv::core::yaml

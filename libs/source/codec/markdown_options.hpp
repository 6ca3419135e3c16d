// The options of the Markdown heading and rules adapters: seven optional texts.
#pragma once

#include <optional>
#include <string>

#include "core/codec/record.hpp"

namespace kiv::source::codec {

struct MarkdownOptions {
  std::optional<std::string> key_prefix;
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> severity;
  std::optional<std::string> scope;
  std::optional<std::string> value;
  std::optional<std::string> kind;
  bool operator==(const MarkdownOptions&) const = default;
};

}  // namespace kiv::source::codec

namespace kiv::core::codec {
KIV_RECORD(source::codec::MarkdownOptions);
}  // namespace kiv::core::codec

// The secret screen of a record read straight from its stored text
// (codec::read_screened_text): it says yes only where the classifier finds
// nothing, so a payload read through it with every answer yes is one that
// classify_value finds clean.
#pragma once

#include <string_view>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::core::secrets {

class PayloadScreen final : public codec::TextScreen {
 public:
  // Clean: the classifier finds nothing in the key, and the key labels no value of every form, so no value
  // under it can be a labelled entry but a string that reads as key material, which clean_text refuses.
  bool clean_key(std::string_view key) override;
  bool clean_text(std::string_view text) override;
  bool clean_value(const Json& value) override;
};

}  // namespace kiv::core::secrets

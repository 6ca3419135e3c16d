#include "core/secrets/payload_screen.hpp"

#include "core/secrets/classifier.hpp"

namespace kiv::core::secrets {

bool PayloadScreen::clean_key(std::string_view key) {
  return !classify_text(key) && !is_labelling_key(key);
}

bool PayloadScreen::clean_text(std::string_view text) {
  return !classify_text(text);
}

bool PayloadScreen::clean_value(const Json& value) {
  return !classify_value(value);
}

}  // namespace kiv::core::secrets

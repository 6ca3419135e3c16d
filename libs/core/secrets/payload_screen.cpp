#include "core/secrets/payload_screen.hpp"

#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/patterns.hpp"
#include "core/secrets/internal/scan_limits.hpp"

namespace kiv::core::secrets {

bool PayloadScreen::clean_key(std::string_view key) {
  return !classify_text(key) && !is_labelling_key(key);
}

bool PayloadScreen::clean_text(std::string_view text) {
  // Where classify_text keeps answers (an outermost scan of a short text by the built-in patterns), a text
  // the screen finds clean at a glance is answered clean without its memo, which never holds such a text:
  // the same answer, without hashing the text and looking it up.
  if (internal::is_outermost() && !internal::pattern_set_overridden() &&
      internal::screen_short_text(text) == internal::TextScreen::CleanAtAGlance)
    return true;
  return !classify_text(text);
}

bool PayloadScreen::clean_value(const Json& value) {
  return !classify_value(value);
}

}  // namespace kiv::core::secrets

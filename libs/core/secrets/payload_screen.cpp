#include "core/secrets/payload_screen.hpp"

#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/key_class.hpp"
#include "core/secrets/internal/patterns.hpp"
#include "core/secrets/internal/scan_limits.hpp"

namespace kiv::core::secrets {

// A key-like name ("external_key", "deployToken") labels only a string that reads as key material, and
// clean_text refuses every such string wherever it stands, so the name itself leaves the read on the screen:
// a work item's external_key does not send every stored item the long way.
bool PayloadScreen::clean_key(std::string_view key) {
  return !classify_text(key) && !internal::labels_any_value(key);
}

bool PayloadScreen::clean_text(std::string_view text) {
  if (internal::is_high_entropy_value(text)) return false;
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

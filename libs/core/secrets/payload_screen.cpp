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
  // the screen finds clean without a scan is answered clean without the memo, whose answer for it is the
  // same: an id or a pointer seen once is neither hashed nor given a slot. A text the scan must read is
  // classified with the screen's answer, which is then not found again.
  if (internal::is_outermost() && !internal::pattern_set_overridden()) {
    const internal::TextScreen screen = internal::screen_short_text(text);
    if (screen != internal::TextScreen::Scan) return true;
    return !internal::classify_short_text(text, screen);
  }
  return !classify_text(text);
}

bool PayloadScreen::clean_value(const Json& value) {
  return !classify_value(value);
}

}  // namespace kiv::core::secrets

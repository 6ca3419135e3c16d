#include "runtime/status/summary_text.hpp"

#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "runtime/status/status_texts.hpp"

namespace kiv::runtime::status {

std::string summary_text(std::string_view text) {
  auto excerpt = core::secrets::redact_excerpt(text, texts::kTextCapCharacters);
  return excerpt ? std::move(*excerpt) : std::string(core::secrets::kWithheldText);
}

bool exceeds_text_cap(std::string_view text) {
  // A text of at most the cap in bytes cannot hold more characters.
  return text.size() > texts::kTextCapCharacters &&
         core::text::character_count(text) > texts::kTextCapCharacters;
}

}  // namespace kiv::runtime::status

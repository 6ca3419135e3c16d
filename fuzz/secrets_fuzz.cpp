// The secret screen over outside text: the source scan with its location, the text and value
// classifications, and the redactions, which must only ever give clean output.
#include <algorithm>
#include <string>

#include "core/error_details.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "fuzz_target.hpp"

namespace json = kiv::core::json;
namespace secrets = kiv::core::secrets;
namespace text = kiv::core::text;

namespace {

size_t characters(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = 1;
    text::decode_utf8(s, i, &n);
    i += std::max<size_t>(n, 1);
  }
  return count;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view input = kiv::fuzz::as_text(data, size);

  // The source scan refuses exactly what the text screen refuses, and places it inside the text.
  auto screened = secrets::reject_secret_text(input);
  auto scanned = secrets::scan_source_text(input, "fuzz/input.md");
  KIV_FUZZ_CHECK(screened.has_value() == scanned.has_value(), std::string(input));
  if (!scanned) {
    auto* source = scanned.error().details<kiv::core::SensitiveSourceDetails>();
    KIV_FUZZ_CHECK(source != nullptr, scanned.error().display());
    const auto& where = source->location;
    KIV_FUZZ_CHECK(where.locator == "fuzz/input.md", scanned.error().display());
    if (where.line) {
      size_t lines = static_cast<size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
      KIV_FUZZ_CHECK(*where.line >= 1 && *where.line <= lines, std::string(input));
      KIV_FUZZ_CHECK(where.column && *where.column >= 1, std::string(input));
    }
  }

  // A text the screen lets through is left as it is; one it flags is withheld whole.
  auto category = secrets::classify_text(input);
  std::string redacted = secrets::redact_text(input);
  KIV_FUZZ_CHECK(category ? redacted == secrets::kWithheldText : redacted == input, std::string(input));
  // Withholding only the findings leaves a clean text too, and a clean text as it is.
  std::string cut = secrets::withhold_findings(input);
  KIV_FUZZ_CHECK(category ? !secrets::classify_text(cut) : cut == input, std::string(input));

  // An excerpt is only ever cut from a clean text, is at most the limit long and is clean.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{12}, size_t{80}}) {
    auto excerpt = secrets::redact_excerpt(input, limit);
    KIV_FUZZ_CHECK(excerpt.has_value() == !category.has_value(), std::string(input));
    if (excerpt) {
      KIV_FUZZ_CHECK(characters(*excerpt) <= limit, *excerpt);
      KIV_FUZZ_CHECK(!secrets::classify_text(*excerpt), *excerpt);
    }
  }

  // JSON text is also screened as a value; a value the credential check refuses is refused
  // by the full screen too.
  auto value = json::parse(input);
  if (value) {
    auto credentials = secrets::reject_credentials_in_value(*value);
    auto full = secrets::reject_secret_value(*value);
    KIV_FUZZ_CHECK(credentials.has_value() || !full.has_value(), std::string(input));
    // Redaction withholds only what the screen refuses.
    if (full) KIV_FUZZ_CHECK(json::json_equal(secrets::redact_value(*value), *value), std::string(input));
    return 1;
  }
  return category ? 0 : 1;
}

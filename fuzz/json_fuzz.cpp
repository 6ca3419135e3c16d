// The JSON text reader: whole-text and prefix reading, last-wins and refused repeated keys,
// the canonical writers on whatever it accepts, and the count of what a parse holds, taken before it.
#include <string>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/testing/json_held_bytes.hpp"
#include "fuzz_target.hpp"

namespace {

using kiv::core::Json;
namespace json = kiv::core::json;

// A value that reads must write, and its text must read back to the same value and
// write the same bytes again.
void check_writers(const Json& v) {
  std::string text = json::compact(v);
  KIV_FUZZ_CHECK(json::compact_size(v) == text.size(), text);
  auto again = json::parse(text);
  KIV_FUZZ_CHECK(again.has_value(), text + " -> " + (again ? "" : again.error().display()));
  KIV_FUZZ_CHECK(json::json_equal(*again, v), text);
  KIV_FUZZ_CHECK(json::compact(*again) == text, text);
  std::string pretty = json::pretty(v);
  auto from_pretty = json::parse(pretty);
  KIV_FUZZ_CHECK(from_pretty.has_value() && json::json_equal(*from_pretty, v), pretty);
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view text = kiv::fuzz::as_text(data, size);
  auto last_wins = json::parse(text);
  auto refused = json::parse(text, {.duplicates = json::DuplicateKeys::Refuse});
  auto prefix = json::parse_prefix(text);

  for (const auto* r : {&last_wins, &refused}) {
    if (!r->has_value()) {
      std::string shown = r->error().display();
      KIV_FUZZ_CHECK(shown.find(" at line ") != std::string::npos, shown);
    }
  }
  // Refusing repeated keys only ever turns a success into "duplicate field".
  if (refused) {
    KIV_FUZZ_CHECK(last_wins.has_value() && json::json_equal(*refused, *last_wins), std::string(text));
  } else if (last_wins) {
    KIV_FUZZ_CHECK(refused.error().display().find("duplicate field") != std::string::npos,
                   refused.error().display());
  }

  if (prefix) {
    KIV_FUZZ_CHECK(prefix->end <= size, std::string(text));
    // The prefix is a whole value on its own.
    auto alone = json::parse(text.substr(0, prefix->end));
    KIV_FUZZ_CHECK(alone.has_value() && json::json_equal(*alone, prefix->value),
                   std::string(text.substr(0, prefix->end)));
    check_writers(prefix->value);
  }
  if (last_wins) {
    // A whole text is also a prefix of itself, followed only by white space.
    KIV_FUZZ_CHECK(prefix.has_value() && json::json_equal(prefix->value, *last_wins), std::string(text));
    for (size_t i = prefix->end; i < size; ++i) KIV_FUZZ_CHECK(is_json_space(text[i]), std::string(text));
    check_writers(*last_wins);
    KIV_FUZZ_CHECK(json::parse_held_bytes(text, SIZE_MAX) >= kiv::core::testing::held_bytes(*last_wins),
                   std::string(text));
    return 1;
  }
  return 0;
}

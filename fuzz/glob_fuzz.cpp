// The glob matcher: the first line of the input is the pattern, the rest the path. A pattern of a quick
// shape is matched by comparing bytes; every match here is also made by the automaton and held equal.
#include <string>

#include "core/glob.hpp"
#include "fuzz_target.hpp"

namespace glob = kiv::core::glob;

namespace {

// The pattern that matches exactly `text`: every character that means something, escaped.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '\\' ||
        c == '!' || c == '^')
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::string_view input = kiv::fuzz::as_text(data, size);
  size_t nl = input.find('\n');
  std::string_view pattern = input.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  // The quick shapes and the automaton agree: on the pattern as given, and on it made into each shape
  // (its text taken literally, as the folder of "/**" and as the ending of "**/*").
  const std::string literal = literal_pattern(pattern);
  for (const std::string& text : {std::string(pattern), literal, literal + "/**", "**/*" + literal,
                                  std::string(pattern) + "/**", "**/*" + std::string(pattern)}) {
    auto p = glob::Pattern::compile(text);
    if (p) KIV_FUZZ_CHECK(p->matches(path) == p->matches_by_automaton(path), text + "\n" + std::string(path));
  }

  auto compiled = glob::Pattern::compile(pattern);
  if (compiled) {
    bool first = compiled->matches(path);
    // Matching is a pure function of pattern and path.
    auto again = glob::Pattern::compile(pattern);
    KIV_FUZZ_CHECK(again.has_value() && again->matches(path) == first, std::string(input));
  } else {
    KIV_FUZZ_CHECK(!compiled.error().empty(), std::string(pattern));
  }

  // Any path is matched by itself escaped, and by "**"; a path with one more character is not
  // matched by the escaped original.
  auto exact = glob::Pattern::compile(literal_pattern(path));
  KIV_FUZZ_CHECK(exact.has_value(), literal_pattern(path) + " -> " + (exact ? "" : exact.error()));
  KIV_FUZZ_CHECK(exact->matches(path) && exact->matches_by_automaton(path), std::string(path));
  KIV_FUZZ_CHECK(!exact->matches(std::string(path) + "x"), std::string(path));
  auto everything = glob::Pattern::compile("**");
  KIV_FUZZ_CHECK(everything.has_value() && everything->matches(path), std::string(path));
  return compiled ? 1 : 0;
}

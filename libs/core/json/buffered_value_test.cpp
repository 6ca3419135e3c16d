/*
 * Checks the form in which TextReader holds a whole value before its use is known: what it keeps
 * of the text, what converting it to a free value changes, and which errors broken or too deeply
 * nested text gives.
 */
#include "core/json/buffered_value.hpp"

#include <gtest/gtest.h>

#include "core/json/text_reader.hpp"

namespace kiv::core::json {
namespace {

BufferedValue buffered(std::string_view text) {
  TextReader in(text);
  auto v = in.buffered_value();
  EXPECT_TRUE(v) << text << " -> " << v.error().display();
  // Reading the value stops at its end; finish then makes sure nothing but the value was in the
  // text.
  EXPECT_TRUE(in.finish()) << text;
  return v ? std::move(*v) : BufferedValue{};
}

TEST(BufferedValue, KeepsEntryOrderRepeatedKeysAndNumberKinds) {
  const BufferedValue v =
      buffered(R"({"b":1,"a":-2,"b":1.5,"c":[null,true,"s\u00e9"],"d":18446744073709551616,"e":{}})");
  using Object = BufferedValue::Object;
  // Variants compare equal only when they hold the same alternative, so the explicit types matter:
  // int64_t{1} would not match the unsigned 1 read here.
  const Object expected = {
      {"b", {uint64_t{1}}},
      {"a", {int64_t{-2}}},
      {"b", {1.5}},
      {"c", {BufferedValue::Array{{nullptr}, {true}, {std::string("s\xc3\xa9")}}}},
      // An integer beyond 64 bits is a floating point number.
      {"d", {18446744073709551616.0}},
      {"e", {Object{}}},
  };
  EXPECT_EQ(v, BufferedValue{expected});
  // As a free value: keys in byte order, the later of a repeated key kept, each number of its kind.
  EXPECT_EQ(compact(v.to_json()),
            R"({"a":-2,"b":1.5,"c":[null,true,"sé"],"d":1.8446744073709552e19,"e":{}})");
  // The lowest value is written as a subtraction because 9223372036854775808 without its sign does
  // not fit a signed 64-bit literal.
  EXPECT_EQ(buffered("-9223372036854775808"), BufferedValue{int64_t{-9223372036854775807 - 1}});
  EXPECT_EQ(buffered("18446744073709551615"), BufferedValue{uint64_t{18446744073709551615u}});
}

TEST(BufferedValue, FaultsAndNestingAreTheParsers) {
  struct Case {
    std::string text;
    std::string message;
  };
  // 127 open lists are the most accepted; one more pair makes 128, refused at column 128, where
  // the last list opens.
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const Case cases[] = {
      {deepest, ""},
      {"[" + deepest + "]", "recursion limit exceeded at line 1 column 128"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    TextReader in(c.text);
    auto v = in.buffered_value();
    // An empty message marks a row that must be read without error.
    EXPECT_EQ(v ? "" : v.error().display(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kiv::core::json

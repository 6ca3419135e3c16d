#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kiv::core::text {
namespace {

TEST(TextLower, FullUnicodeMappingCharacterByCharacter) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Done", "done"},
           {"ÄÖÜ Straße", "äöü straße"},
           {"\u0130", "i\u0307"},             // one character becomes two
           {"\u03A3\u039F", "\u03C3\u03BF"},  // Greek capitals
           {"\u017F", "\u017F"},              // long s has no lower-case mapping of its own
           {"\xFF", "\uFFFD"},
       })
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::core::text

#include "core/yaml/yaml_marks.hpp"

#include <gtest/gtest.h>

namespace kiv::core::yaml {
namespace {

TEST(MarkCursor, TurnsCharacterIndexesIntoBytesInAnyOrder) {
  // A byte order mark is not counted; then a run long enough for the eight-byte steps, a
  // two-byte and a three-byte character.
  std::string text =
      "\xEF\xBB\xBF"
      "abcdefghijklmnop\xc3\xa9q\xe2\x80\xa8r";
  MarkCursor cursor(text);
  struct Step {
    size_t index;
    std::optional<size_t> offset;
  };
  const Step steps[] = {{0, 3}, {16, 19}, {17, 21}, {19, 25}, {20, 26}, {21, std::nullopt},
                        {2, 5}, {18, 22}, {1, 4},   {20, 26}};
  for (const auto& s : steps) EXPECT_EQ(cursor.byte_offset(s.index), s.offset) << s.index;
  EXPECT_EQ(byte_offset_of_mark(text, 17), 21u);

  // Runs long enough for the 32-byte steps, broken by a two-byte character.
  std::string runs = std::string(40, 'x') + "\xc3\xa9" + std::string(40, 'y') + "z";
  MarkCursor run_cursor(runs);
  const Step run_steps[] = {{39, 39},           {0, 0},   {41, 42}, {81, 82}, {82, 83},
                            {83, std::nullopt}, {40, 40}, {1, 1}};
  for (const auto& s : run_steps) EXPECT_EQ(run_cursor.byte_offset(s.index), s.offset) << s.index;
}

}  // namespace
}  // namespace kiv::core::yaml

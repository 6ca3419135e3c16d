// Character classes that the o200k_base split pattern distinguishes, per code point.
//
// The pattern names Unicode categories (\p{Lu}, \p{Ll}, \p{L}, \p{M}, \p{N}) and \s (Unicode
// White_Space). Each code point gets a bit set of the groups it belongs to; the generated
// o200k_unicode_classes.cpp lists them as runs: Unicode categories as Node gives them,
// with the code points the reference tokenizer does not know yet taken as unassigned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::context::budget {

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]: letters that may open a capitalised word.
inline constexpr std::uint8_t kClassUpper = 1;
// [\p{Ll}\p{Lm}\p{Lo}\p{M}]: letters that may continue a word.
inline constexpr std::uint8_t kClassLower = 2;
// \p{L}
inline constexpr std::uint8_t kClassLetter = 4;
// \p{N}
inline constexpr std::uint8_t kClassNumber = 8;
// \s
inline constexpr std::uint8_t kClassSpace = 16;
// [\r\n]
inline constexpr std::uint8_t kClassNewline = 32;

// The class of one code point; 0 for punctuation, symbols, controls, unassigned code points and
// anything above U+10FFFF.
std::uint8_t code_point_class(std::uint32_t cp);

namespace detail {

struct ClassRun {
  std::uint32_t first;  // first code point of the run; the run ends where the next one starts
  std::uint8_t cls;
};

extern const ClassRun kClassRuns[];
extern const std::size_t kClassRunCount;

}  // namespace detail

}  // namespace kiv::context::budget

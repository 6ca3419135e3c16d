// The declarative description of a command line: a tree of commands, each
// with its options, positional arguments and subcommands, written as static
// constexpr tables (one per command tree) so that a program builds nothing at
// start-up. The parser (parser.hpp) reads process arguments against such a
// tree; help.hpp renders its help and usage texts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace kiv::core::args {

// How one value is read. Every kind but Flag takes exactly one value per
// occurrence.
enum class ValueKind : uint8_t {
  Flag,      // no value; on when written
  Text,      // kept exactly as written, the empty text included
  Path,      // kept exactly as written; the empty text is refused
  Unsigned,  // decimal digits with an optional leading "+", within [min, max]
  Signed,    // decimal digits with an optional leading "+" or "-", within the signed 64-bit range
  Ulid,      // 26 Crockford base32 characters, either case; read in upper case
  Word,      // one of `words` (name or alias, exact); read as the word's name
};

// One accepted word of a Word value. Aliases select it but are never listed.
struct Word {
  std::string_view name;
  std::span<const std::string_view> aliases = {};
};

// A long option "--name". Relations count only options written on the line,
// never defaults.
struct Option {
  std::string_view name;  // without the leading "--"
  ValueKind kind = ValueKind::Text;
  std::string_view value_name = {};  // shown as <VALUE_NAME>
  std::string_view help = {};
  std::optional<std::string_view> default_value = {};  // read when not written; shown in help
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  std::span<const Word> words = {};
  bool required = false;
  bool repeatable = false;  // each occurrence adds one value, in order
  bool global = false;      // also accepted below this command, anywhere before "--"
  bool hidden = false;
  std::string_view alias = {};  // a second, visible long name
  // The record member the option fills; empty: its name with "-" for "_".
  std::string_view member = {};
  std::span<const std::string_view> needs = {};            // when written, each of these must be written
  std::span<const std::string_view> conflicts = {};        // none of these may be written with it
  std::span<const std::string_view> required_unless = {};  // required unless one of these is written
  std::span<const std::string_view> required_when = {};    // required when one of these is written
  // A flag's value in its record when written (empty: true); such a flag leaves its member out when it
  // is not written, so several flags may fill one member.
  std::string_view sets = {};
};

// A positional argument, filled in declaration order.
struct Positional {
  std::string_view name;  // the field it fills
  std::string_view value_name;
  ValueKind kind = ValueKind::Text;
  std::string_view help = {};
  std::span<const Word> words = {};
  uint64_t min = 0;
  uint64_t max = std::numeric_limits<uint64_t>::max();
  bool required = false;
  bool repeatable = false;         // takes every remaining word
  bool after_double_dash = false;  // reachable only after "--", where every word is kept verbatim
};

struct Command {
  std::string_view name;
  std::string_view about = {};       // one line; the short help
  std::string_view long_about = {};  // the --help form where it differs
  std::span<const Option> options = {};
  std::span<const Positional> positionals = {};
  std::span<const Command> subcommands = {};
  bool subcommand_required = false;   // bare: shows its help; with options only: a missing subcommand
  bool hidden = false;                // left out of the parent's help, still accepted
  bool external_subcommands = false;  // an unknown word starts a command whose words are kept verbatim
  std::string_view version = {};      // "--version"/"-V" exist only where this is set
};

namespace detail {
template <uint64_t N>
constexpr auto decimal_chars() {
  constexpr size_t length = [] {
    size_t digits = 1;
    for (uint64_t v = N; v >= 10; v /= 10) ++digits;
    return digits;
  }();
  std::array<char, length> out{};
  uint64_t v = N;
  for (size_t i = length; i-- > 0; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  return out;
}
template <uint64_t N>
inline constexpr auto kDecimalChars = decimal_chars<N>();
}  // namespace detail

// The decimal text of a constant, for an option's default: the grammar and the
// record then read one constant.
template <uint64_t N>
inline constexpr std::string_view decimal{detail::kDecimalChars<N>.data(), detail::kDecimalChars<N>.size()};

// The options of several static fragments in one table, in the order given:
// shared option groups are written once and mounted into each command that
// carries them.
template <size_t... N>
constexpr std::array<Option, (N + ...)> join_options(const Option (&... parts)[N]) {
  std::array<Option, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(std::begin(parts), std::end(parts), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N),
   ...);
  return out;
}

}  // namespace kiv::core::args

/*
 * Converts the two project settings between enum values and their words, and appends them as TOML
 * lines. Both public writers go through one helper, which checks the key before it touches the
 * table text. Parsing is exact and case-sensitive, and an unknown word gives no value.
 */
#include "kiv/intake_plan_values.hpp"

#include <fmt/format.h>

namespace kiv::cli {
namespace {

// Accepts ASCII letters, digits, "_" and "-": `context_profile` passes, `context profile` fails at
// the space.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words hold only lower-case letters and "_", so a basic string needs no escapes.
core::Status write_word_field(std::string& table, std::string_view key, std::string_view word) {
  // Refusing before the append keeps the table unchanged on failure.
  if (!is_bare_key(key))
    return core::fail(core::Error::invalid_input(fmt::format("invalid TOML key '{}'", key)));
  table += fmt::format("{} = \"{}\"\n", key, word);
  return {};
}

}  // namespace

std::string_view context_profile_word(ContextProfile profile) {
  return profile == ContextProfile::Minimal ? "minimal" : "standard";
}

// The argument is unnamed because the enum has one value; a second value needs a choice here and
// in the parser.
std::string_view authority_mode_word(AuthorityMode) {
  return "source_first";
}

std::optional<ContextProfile> parse_context_profile(std::string_view word) {
  if (word == "standard") return ContextProfile::Standard;
  if (word == "minimal") return ContextProfile::Minimal;
  return std::nullopt;
}

std::optional<AuthorityMode> parse_authority_mode(std::string_view word) {
  if (word == "source_first") return AuthorityMode::SourceFirst;
  return std::nullopt;
}

core::Status write_context_profile_field(std::string& table, std::string_view key, ContextProfile profile) {
  return write_word_field(table, key, context_profile_word(profile));
}

core::Status write_authority_mode_field(std::string& table, std::string_view key, AuthorityMode mode) {
  return write_word_field(table, key, authority_mode_word(mode));
}

}  // namespace kiv::cli

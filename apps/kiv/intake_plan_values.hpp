// The two enumerated settings of the manifest's [project] table, their words,
// and the writers of their TOML lines. The [project] writer writes
// `authority_mode` for every project and `context_profile` only for the
// minimal profile: a reader that finds no such line takes the standard one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::cli {

enum class ContextProfile : uint8_t { Standard, Minimal };
enum class AuthorityMode : uint8_t { SourceFirst };

// The lower-case words, which are also the JSON forms.
std::string_view context_profile_word(ContextProfile profile);
std::string_view authority_mode_word(AuthorityMode mode);
std::optional<ContextProfile> parse_context_profile(std::string_view word);
std::optional<AuthorityMode> parse_authority_mode(std::string_view word);

// Append one line `key = "word"` to the TOML text of a table. The key must be
// a bare TOML key; anything else is refused and nothing is written.
core::Status write_context_profile_field(std::string& table, std::string_view key, ContextProfile profile);
core::Status write_authority_mode_field(std::string& table, std::string_view key, AuthorityMode mode);

}  // namespace kiv::cli

// The one form in which the status views show a text taken from a source
// document or a session: white space collapsed, at most 240 characters, and
// withheld whole when the secret classifier flags it.
#pragma once

#include <string>
#include <string_view>

namespace kiv::runtime::status {

// The excerpt of at most texts::kTextCapCharacters characters (a longer text
// ends in "…"), or "[sensitive content withheld]". Never fails.
std::string summary_text(std::string_view text);

// The stored text has more characters than the cap, so its shown form is cut.
bool exceeds_text_cap(std::string_view text);

}  // namespace kiv::runtime::status

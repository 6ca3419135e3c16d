// The text rules of the search index and its queries: the bounded one-line
// excerpt that is all an indexed title or summary may hold, the plain
// redaction of text without a reviewed source behind it, the Han-character
// runs that both documents and queries split into terms, and the FTS5 match
// expression built from a query's text. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::store::search {

// What stands in place of a first line that opens a code fence or holds a control character.
inline constexpr std::string_view kOmittedText = "[omitted]";
// What stands in place of text that holds a secret.
inline constexpr std::string_view kRedactedText = "[redacted]";

// The first non-blank line, trimmed, white space runs collapsed to one blank,
// cut to `limit` characters; empty when no line has content; kOmittedText when
// that line opens a code fence or holds a control character.
std::string excerpt_text(std::string_view text, size_t limit);

// kRedactedText when the secret classifier flags the text, else its excerpt.
std::string redact_text(std::string_view text, size_t limit);

// One maximal run of Han characters.
using HanRun = std::u32string;
// The maximal runs of Han characters (CJK Unified Ideographs with extension A,
// the compatibility ideographs, extensions B to G), in order; never empty runs.
std::vector<HanRun> normalize_search_text(std::string_view text);

bool is_han(char32_t c);

// The indexed terms of a document text: per Han run every character, then
// every adjacent pair; joined by single blanks.
std::string han_terms(std::string_view text);

// A query's text is 1..500 characters (code points, not bytes), not blank.
inline constexpr size_t kMaxSearchTextCharacters = 500;
inline constexpr std::string_view kSearchTextRule = "search text must contain 1..500 characters";

// The FTS5 expression that requires every term of the query's text, each as a
// quoted phrase: the white-space separated pieces holding a letter or digit
// (Han characters blanked), then per Han run its adjacent pairs (a single
// character alone). No operator or column filter of the text reaches FTS5.
// InvalidInput kSearchTextRule for a text outside its bounds.
core::Result<std::string> build_match_expression(std::string_view text);

}  // namespace kiv::store::search

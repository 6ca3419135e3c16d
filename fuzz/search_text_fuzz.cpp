// The search query's text and the curation of indexed text: whatever a caller types, the
// match expression is either refused with one of its two messages or is a conjunction of
// quoted phrases that FTS5 accepts; an excerpt is one line of valid UTF-8 within its limit.
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "fuzz_target.hpp"
#include "store/search/search_text.hpp"
#include "store/sqlite/connection.hpp"

namespace search = kiv::store::search;

namespace {

kiv::store::sqlite::Connection& fts() {
  static kiv::store::sqlite::Connection connection = [] {
    auto opened = kiv::store::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE);
    if (!opened || !opened->exec("CREATE VIRTUAL TABLE t USING fts5(a,b,tokenize='unicode61');"
                                 "INSERT INTO t VALUES('alpha beta','gamma')"))
      std::abort();
    return std::move(*opened);
  }();
  return connection;
}

size_t characters(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    size_t length = 1;
    kiv::core::text::decode_utf8(text, pos, &length);
    pos += length;
  }
  return count;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view input = kiv::fuzz::as_text(data, size);

  const std::string excerpt = search::excerpt_text(input, 40);
  KIV_FUZZ_CHECK(characters(excerpt) <= 40, excerpt);
  KIV_FUZZ_CHECK(excerpt.find('\n') == std::string::npos, excerpt);
  KIV_FUZZ_CHECK(kiv::core::text::is_valid_utf8(excerpt), excerpt);

  auto expression = search::build_match_expression(input);
  if (!expression) {
    const std::string& message = expression.error().text;
    KIV_FUZZ_CHECK(message == "search text must contain 1..500 characters" ||
                       message == "search text requires letters or digits",
                   message);
    return 0;
  }
  KIV_FUZZ_CHECK(expression->front() == '"' && expression->back() == '"', *expression);
  auto matched = fts().query_value<int64_t>("SELECT count(*) FROM t WHERE t MATCH ?1", *expression);
  KIV_FUZZ_CHECK(matched.has_value(), *expression + ": " + (matched ? "" : matched.error().text));
  return 1;
}

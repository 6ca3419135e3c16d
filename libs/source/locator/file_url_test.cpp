/*
 * Pins both directions of the file URL conversion with literal tables. The first test fixes the
 * exact bytes of encoded paths; the second covers decoding, the refusals and a round trip through
 * both functions.
 */
#include "source/locator/file_url.hpp"

#include <gtest/gtest.h>

namespace kiv::source::locator {
namespace {

// These texts are store keys: a change here re-registers every file source.
TEST(FileUrl, GoldenEncodingOfPaths) {
  struct Case {
    std::string_view path;
    std::string_view url;
  };
  // Encoding works byte by byte, so the two bytes of an accented letter give two escapes and a
  // byte that is not valid UTF-8 still gets one. Doubled slashes, "." segments and a trailing
  // slash vanish from the URL.
  for (const Case& c : std::initializer_list<Case>{
           {"/", "file:///"},
           {"/work/ledger/plan.md", "file:///work/ledger/plan.md"},
           {"/a b/c#d?e%f", "file:///a%20b/c%23d%3Fe%25f"},
           {"/q\"<>`{}|[]^'", "file:///q%22%3C%3E%60%7B%7D|[]^'"},
           {"/keep-_.~!$&()*+,;=:@", "file:///keep-_.~!$&()*+,;=:@"},
           {"/caf\xC3\xA9/\x7F\x01", "file:///caf%C3%A9/%7F%01"},
           {"/bad\xFF", "file:///bad%FF"},
           {"/back\\slash", "file:///back%5Cslash"},
           {"/a//./b/", "file:///a/b"},
       }) {
    auto url = file_url_for_path(std::string(c.path));
    ASSERT_TRUE(url) << c.path;
    EXPECT_EQ(*url, c.url) << c.path;
  }
  EXPECT_FALSE(file_url_for_path("relative/a.md"));
  EXPECT_FALSE(file_url_for_path(""));
}

TEST(FileUrl, UrlsTurnBackIntoLocalAbsolutePaths) {
  struct Case {
    std::string_view url;
    std::string_view path;  // empty: refused
    std::string_view error = {};
  };
  const std::string_view not_local = "file locator must identify a local absolute path";
  const std::string_view query = "file locator must not contain query or fragment";
  for (const Case& c : std::initializer_list<Case>{
           {"file:///work/a%20b/plan.md", "/work/a b/plan.md"},
           {"file://localhost/x", "/x"},
           {"file:///a/./b/../c", "/a/c"},
           {"file:///caf%C3%A9", "/caf\xC3\xA9"},
           {"file://server/share/a", "", not_local},
           {"file:///a%2Fb", "", not_local},
           {"file:///a.md?x=1", "", query},
           {"file:///a.md#top", "", query},
       }) {
    auto path = path_for_file_url(c.url);
    if (c.path.empty()) {
      ASSERT_FALSE(path) << c.url;
      EXPECT_EQ(path.error().text, c.error) << c.url;
    } else {
      ASSERT_TRUE(path) << c.url << ": " << path.error().text;
      EXPECT_EQ(path->native(), c.path) << c.url;
      EXPECT_EQ(path_for_file_url(*file_url_for_path(*path))->native(), c.path);
    }
  }
}

}  // namespace
}  // namespace kiv::source::locator

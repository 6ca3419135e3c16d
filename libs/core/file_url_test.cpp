#include "core/file_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::core::file_url {
namespace {

// A project-relative path names the URL the store keys the file by, encoded
// as every file URL is; anything that is no such path names none.
TEST(FileUrl, AProjectRelativePathNamesTheFileUrlOfItsPlace) {
  struct Case {
    std::string_view reference;
    bool anchored;
    std::optional<std::string> key;
  };
  for (const Case& c : std::vector<Case>{
           {"docs/adr/0001-x.md", false, "file:///work/my%20project/docs/adr/0001-x.md"},
           {"./docs//adr/0001-x.md", false, "file:///work/my%20project/docs/adr/0001-x.md"},
           {"PLAN.md#report-the-totals", true, "file:///work/my%20project/PLAN.md#report-the-totals"},
           {"a#b.md#top", true, "file:///work/my%20project/a%23b.md#top"},
           {"PLAN.md", true, std::nullopt},
           {"../other/PLAN.md#x", true, std::nullopt},
           {"docs/../../x.md", false, std::nullopt},
           {"/abs/x.md", false, std::nullopt},
           {"file:///work/my%20project/x.md", false, std::nullopt},
           {"", false, std::nullopt},
           {".", false, std::nullopt},
       }) {
    EXPECT_EQ(project_reference_key("/work/my project", c.reference, c.anchored), c.key) << c.reference;
  }
  EXPECT_EQ(for_project_path("/", "a.md"), "file:///a.md");
  EXPECT_EQ(for_path("relative"), std::nullopt);
}

}  // namespace
}  // namespace kiv::core::file_url

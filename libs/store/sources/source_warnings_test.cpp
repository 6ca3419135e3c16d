#include "store/sources/source_warnings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::sources {
namespace {

using testing::id26;
using Warnings = std::map<std::string, std::vector<std::string>>;

class SourceWarningsTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    project_ = add_project("P", 10);
    // Projections of A, B and C, newest last; A and B projected twice, a
    // custom event in between and one of another project beside them.
    const std::string other = add_project("Q", 10);
    projected(1, "A", "[\"a old\"]");
    projected(2, "B", "[\"b old\"]");
    event(3, project_, "work.progressed", "{\"source_id\":\"A\"}");
    projected(4, "A", "[\"a new\",\"a second\"]");
    projected(5, "C", "[\"c\"]");
    projected(6, "B", "null");
    event(7, other, "source.projected", "{\"source_id\":\"C\",\"warnings\":[\"elsewhere\"]}");
    store_ = open_write();
  }
  void projected(uint64_t revision, const std::string& source, const std::string& warnings) {
    event(revision, project_, "source.projected",
          fmt::format("{{\"source_id\":\"{}\",\"warnings\":{}}}", source, warnings));
  }
  void event(uint64_t revision, const std::string& project, const std::string& type,
             const std::string& payload) {
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,project_revision,"
        "created_at) VALUES('{}','{}','{}','low','',json('{}'),{},0)",
        id26(fmt::format("0E{}{}", revision, project.substr(0, 4))), project, type, payload, revision));
  }

  std::string project_;
  opening::StoreHandle store_;
};

TEST_F(SourceWarningsTest, TheLatestProjectionOfEachSourceHoldsItsWarnings) {
  const Warnings all{{"A", {"a new", "a second"}}, {"B", {}}, {"C", {"c"}}};
  // Named sources get what the full read gives them; one never projected is absent.
  // Each answer is at its name's place; a name given twice gets it twice.
  using Named = std::vector<std::optional<std::vector<std::string>>>;
  const std::vector<std::pair<std::vector<std::string_view>, Named>> cases = {
      {{"A"}, {all.at("A")}},
      {{"C", "B"}, {all.at("C"), all.at("B")}},
      {{"never", "A"}, {std::nullopt, all.at("A")}},
      {{"A", "B", "C", "A"}, {all.at("A"), all.at("B"), all.at("C"), all.at("A")}},
      {{}, {}},
  };
  auto every = latest_warnings_by_source(store_, project_);
  ASSERT_TRUE(every) << every.error().text;
  EXPECT_EQ(*every, all);
  for (const auto& [ids, expected] : cases) {
    auto named = latest_warnings_of_sources(store_, project_, ids);
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(*named, expected) << fmt::format("{}", fmt::join(ids, ","));
  }
}

}  // namespace
}  // namespace kiv::store::sources

#include "store/sources/project_registration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::sources {
namespace {

class ProjectRegistrationTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    root_ = dir_.path() / "project";
    std::filesystem::create_directory(root_);
    store_ = open_write();
  }
  int64_t events() { return raw_int("SELECT count(*) FROM events"); }
  ProjectRecord init(const std::string& key = "kiv", const std::string& name = "Kiv") {
    auto project = init_project(store_, root_, key, name);
    EXPECT_TRUE(project) << project.error().text;
    return project ? *project : ProjectRecord{};
  }

  std::filesystem::path root_;
  opening::StoreHandle store_;
};

TEST_F(ProjectRegistrationTest, InitCreatesRenamesOrLeavesTheProject) {
  ProjectRecord created = init();
  EXPECT_EQ(created.project_revision, 0u);
  EXPECT_FALSE(created.current_branch_id);
  EXPECT_EQ(created.root, std::filesystem::canonical(root_).native());
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_catalogs"), 1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstreams WHERE external_key='main'"), 1);

  EXPECT_EQ(init(), created);  // same values: nothing written

  ProjectRecord renamed = init("kiv", "Kiv 2");
  EXPECT_EQ(renamed.id, created.id);
  EXPECT_EQ(renamed.name, "Kiv 2");
  EXPECT_EQ(renamed.project_revision, 1u);
  EXPECT_EQ(events(), 0);

  // Another spelling of the same directory finds the same project.
  std::filesystem::create_directory_symlink(root_, dir_.path() / "link");
  auto by_link = find_project_by_root(store_, dir_.path() / "link" / "." / "");
  ASSERT_TRUE(by_link) << by_link.error().text;
  EXPECT_EQ(by_link->id, created.id);
  auto by_id = find_project_by_id(store_, created.id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(*by_id, renamed);
}

TEST_F(ProjectRegistrationTest, InitRefusesBadInputWithoutWriting) {
  struct Case {
    std::filesystem::path root;
    std::string key, name;
    core::ErrorKind kind;
    std::string text;
  };
  const std::filesystem::path file = dir_.path() / "file";
  std::filesystem::create_directory(dir_.path() / "x");
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  const Case cases[] = {
      {root_, "  ", "n", core::ErrorKind::InvalidInput, "project name and external key must not be empty"},
      {root_, "k", "\t", core::ErrorKind::InvalidInput, "project name and external key must not be empty"},
      {file, "k", "n", core::ErrorKind::InvalidInput, "project root must be a directory"},
      {dir_.path() / "missing", "k", "n", core::ErrorKind::Io, ""},
      {std::filesystem::path("/tmp/\xff"), "k", "n", core::ErrorKind::Json,
       "path contains invalid UTF-8 characters"},
      {root_, "k", "AKIAIOSFODNN7EXAMPLE", core::ErrorKind::RuleViolation, ""},
  };
  for (const Case& c : cases) {
    auto r = init_project(store_, c.root, c.key, c.name);
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().kind, c.kind) << c.root << " " << r.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  auto missing = find_project_by_root(store_, dir_.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Io);

  // Surrounding spaces are kept; a key already used by another root is a
  // storage failure that names both roots, for a new row and for a rename.
  ProjectRecord spaced = init(" kiv ", "Kiv");
  EXPECT_EQ(spaced.external_key, " kiv ");
  const std::string other = std::filesystem::canonical(dir_.path() / "x").native();
  auto taken = init_project(store_, dir_.path() / "x", " kiv ", "Other");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(taken.error().text,
            fmt::format("project key  kiv  is recorded for root {}, not for this root {}; that folder no "
                        "longer holds this project, so the project folder was moved or renamed: run kiv "
                        "doctor repair rebind-root --id {} --expected-revision {} --reason \"folder moved\" "
                        "to rebind this store to this root",
                        spaced.root, other, spaced.id, spaced.project_revision));
  EXPECT_EQ(raw_int("SELECT count(*) FROM projects"), 1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_catalogs"), 1);

  ASSERT_TRUE(init_project(store_, dir_.path() / "x", "x", "Other"));
  auto renamed = init_project(store_, dir_.path() / "x", " kiv ", "Other");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text, taken.error().text);
  EXPECT_EQ(raw_int("SELECT count(*) FROM projects WHERE external_key='x' AND project_revision=0"), 1);
}

TEST_F(ProjectRegistrationTest, RegistrationInsertsUpdatesReactivatesOrDoesNothing) {
  const ProjectRecord project = init();
  auto first = register_source(store_, project.id, {"work", "primary", "file://a.md", "markdown", "md"});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->revision, 0u);
  EXPECT_EQ(first->freshness, SourceFreshness::Stale);
  EXPECT_EQ(first->fingerprint, "");
  EXPECT_EQ(first->config, core::Json::object());
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects"), 1);
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM events WHERE event_type='source.registered' AND project_revision=1 AND "
              "json_type(payload_json,'$.before')='null' AND json_array_length(payload_json,'$.changes')=0 "
              "AND (SELECT count(*) FROM json_each(payload_json))=5"),
      1);

  auto same = register_source(store_, project.id, {"work", "primary", "file://a.md", "markdown", "md"});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  EXPECT_EQ(events(), 1);

  auto reformatted = register_source(store_, project.id, {"work", "primary", "file://a.md", "", "md"});
  ASSERT_TRUE(reformatted) << reformatted.error().text;
  EXPECT_EQ(reformatted->id, first->id);
  EXPECT_EQ(reformatted->revision, 1u);
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM events WHERE json_extract(payload_json,'$.before.format')='markdown' "
              "AND json_extract(payload_json,'$.after.format')='' AND project_revision=2"),
      1);

  raw_exec("UPDATE sources SET active=0");
  auto retired = find_source_any_state(store_, project.id, first->id);
  ASSERT_TRUE(retired);
  EXPECT_FALSE(retired->active);
  auto gone = find_active_source(store_, project.id, first->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "source " + first->id);

  auto back = register_source(store_, project.id, {"work", "primary", "file://a.md", "", "md"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, first->id);
  EXPECT_EQ(back->revision, 2u);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE json_extract(payload_json,'$.before.active')=0 AND "
                    "json_extract(payload_json,'$.after.active')=1"),
            1);
}

TEST_F(ProjectRegistrationTest, RegistrationRefusesBadFieldsAndListsActiveSourcesInOrder) {
  const ProjectRecord project = init();
  for (SourceRegistration bad :
       {SourceRegistration{"work", "Primary", "a", "", "md"},
        SourceRegistration{"work", "primary", "a", "", ""}, SourceRegistration{"", "primary", "a", "", "md"},
        SourceRegistration{"work", "supporting", "", "", "md"}}) {
    auto r = register_source(store_, project.id, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "source requires domain, primary/supporting role, locator and adapter");
  }
  auto orphan = register_source(store_, "00000000000000000000000000", {"w", "primary", "a", "", "md"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(raw_int("SELECT count(*) FROM sources"), 0);

  for (auto [domain, locator] :
       {std::pair{"b", "x"}, std::pair{"a", "y"}, std::pair{"a", "x"}, std::pair{"c", "z"}}) {
    ASSERT_TRUE(register_source(store_, project.id, {domain, "supporting", locator, "", "md"}));
  }
  raw_exec("UPDATE sources SET active=0 WHERE domain='c'");
  auto listed = list_active_sources(store_, project.id);
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> order;
  for (const Source& s : *listed) order.push_back(s.domain + "/" + s.locator);
  EXPECT_EQ(order, (std::vector<std::string>{"a/x", "a/y", "b/x"}));

  // A stored value that does not convert fails the read as storage.
  raw_exec("PRAGMA ignore_check_constraints=ON; UPDATE sources SET freshness='bogus' WHERE domain='b'");
  auto broken = list_active_sources(store_, project.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, core::ErrorKind::Storage);
}

// Rows of one mapping share a configuration text, which the listing parses
// once; every row still gets the configuration of its own text, also when a
// row of another text comes between two that share one. The stored versions
// of the same rows come in the same order.
TEST_F(ProjectRegistrationTest, ListedRowsEachCarryTheirOwnConfiguration) {
  const ProjectRecord project = init();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", R"({"k":1})"}, {"b", R"({"k":2})"}, {"c", R"({"k":1})"}, {"d", R"({ "k" : 1 })"}, {"e", "{}"}};
  for (const auto& [locator, config] : rows) {
    ASSERT_TRUE(register_source(store_, project.id, {"work", "supporting", locator, "", "md"}));
    raw_exec(fmt::format("UPDATE sources SET config_json='{}' WHERE locator='{}'", config, locator));
  }
  auto listed = list_active_sources(store_, project.id);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*listed)[i].locator, rows[i].first);
    EXPECT_EQ((*listed)[i].config, core::Json::parse(rows[i].second)) << rows[i].first;
  }
  // The stored versions come in the listing's order, each with its own text as stored.
  auto versions = read_stored_source_versions(store_, project.id);
  ASSERT_TRUE(versions) << versions.error().text;
  ASSERT_EQ(versions->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*versions)[i].first, (*listed)[i].id);
    EXPECT_EQ((*versions)[i].second.config_json, rows[i].second);
  }
}

}  // namespace
}  // namespace kiv::store::sources

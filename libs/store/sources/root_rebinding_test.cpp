#include "store/sources/root_rebinding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/sources/project_registration.hpp"
#include "store/sources/proposal_binding.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::sources {
namespace {

namespace fs = std::filesystem;

// A project with one file source below its root, in a store kept outside it.
class RootRebindingTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    fs::create_directory(dir_.path() / "a");
    old_root_ = fs::canonical(dir_.path() / "a").native();
    store_ = open_write();
    auto project = init_project(store_, old_root_, "svc", "Service");
    ASSERT_TRUE(project) << project.error().display();
    project_ = *project;
    auto source = register_source(store_, project_.id,
                                  {.domain = "plan",
                                   .role = "primary",
                                   .locator = "file://" + old_root_ + "/PLAN.md",
                                   .format = "markdown",
                                   .adapter = "markdown-heading-v1"});
    ASSERT_TRUE(source) << source.error().display();
    raw_exec("UPDATE sources SET freshness='fresh'");
  }
  uint64_t revision() { return static_cast<uint64_t>(raw_int("SELECT project_revision FROM projects")); }
  core::Result<RootRebinding> rebind(const std::string& to, uint64_t expected, const std::string& reason) {
    return rebind_project_root(store_, project_.id, expected,
                               {.to_root = to,
                                .from_url_prefix = "file://" + old_root_ + "/",
                                .to_url_prefix = "file://" + to + "/"},
                               reason);
  }
  // The refusal text for this project as it stands now.
  std::string refusal(RecordedRootStanding standing, const std::string& root) {
    auto recorded = find_project_by_id(store_, project_.id);
    EXPECT_TRUE(recorded);
    return recorded_elsewhere_text(*recorded, standing, root);
  }

  std::string old_root_;
  ProjectRecord project_;
  opening::StoreHandle store_;
};

TEST_F(RootRebindingTest, AMovedFolderIsRefusedWithItsRepairThenRebound) {
  fs::rename(old_root_, dir_.path() / "b");
  const std::string new_root = fs::canonical(dir_.path() / "b").native();
  const uint64_t at = revision();

  auto refused = init_project(store_, new_root, "svc", "Service");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(
      refused.error().text,
      fmt::format("project key svc is recorded for root {}, not for this root {}; that folder no longer "
                  "holds this project, so the project folder was moved or renamed: run kiv doctor repair "
                  "rebind-root --id {} --expected-revision {} --reason \"folder moved\" to rebind this "
                  "store to this root",
                  old_root_, new_root, project_.id, at));

  auto rebound = rebind(new_root, at, " folder moved ");
  ASSERT_TRUE(rebound) << rebound.error().display();
  EXPECT_EQ(rebound->from_root, old_root_);
  EXPECT_EQ(rebound->rebound_sources, 1u);
  EXPECT_EQ(rebound->project_revision, at + 1);
  EXPECT_EQ(rebound->event.event_type, "project.root_rebound");
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM sources WHERE locator='file://{}/PLAN.md' AND "
                                "freshness='stale' AND revision=1",
                                new_root)),
            1);

  // Every entry that opens the project by its root finds the same project again.
  auto reopened = init_project(store_, new_root, "svc", "Service");
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->id, project_.id);
  EXPECT_EQ(reopened->root, new_root);
}

// A copy beside a live folder, or a rebind that does not apply, is refused
// and changes nothing.
TEST_F(RootRebindingTest, ARebindThatDoesNotApplyChangesNothing) {
  fs::create_directory(dir_.path() / "copy");
  const std::string copy = fs::canonical(dir_.path() / "copy").native();
  const uint64_t at = revision();

  // The folder the store came from still holds its own store of the project.
  fs::create_directories(fs::path(old_root_) / ".kiv");
  raw_exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(db_, fs::path(old_root_) / ".kiv" / "state.db");
  ASSERT_EQ(recorded_root_standing(project_), RecordedRootStanding::Live);
  auto copied = init_project(store_, copy, "svc", "Service");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, refusal(RecordedRootStanding::Live, copy));
  EXPECT_NE(copied.error().text.find("that folder still holds its own store of this project"),
            std::string::npos);

  struct Case {
    std::string to;
    uint64_t expected;
    std::string reason;
    core::ErrorKind kind;
  };
  const Case cases[] = {
      {copy, at, "folder moved", core::ErrorKind::InvalidTransition},       // recorded folder is live
      {old_root_, at, "folder moved", core::ErrorKind::InvalidTransition},  // already its root
      {copy, at, "  ", core::ErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    auto refused = rebind(c.to, c.expected, c.reason);
    ASSERT_FALSE(refused) << c.to;
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().display();
  }

  // Once the old folder holds no store of the project, a stale revision and a
  // root another project of the store has are still refused.
  fs::remove_all(fs::path(old_root_) / ".kiv");
  ASSERT_EQ(recorded_root_standing(project_), RecordedRootStanding::Moved);
  auto stale = rebind(copy, at + 5, "folder moved");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  ASSERT_TRUE(init_project(store_, copy, "other", "Other"));
  auto taken = rebind(copy, revision(), "folder moved");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, core::ErrorKind::SourceConflict);

  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM projects WHERE id='{}' AND root='{}'", project_.id,
                                old_root_)),
            1);
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM sources WHERE locator='file://{}/PLAN.md' AND "
                                "freshness='fresh'",
                                old_root_)),
            1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='project.root_rebound'"), 0);
}

// A record keyed by its source's locator keeps its id when the folder moves:
// its key moves with the locator, in its column and its payload, so the next
// projection at the new root finds the id it had; other keys stay as they are.
TEST_F(RootRebindingTest, RecordsKeyedByTheirLocatorKeepTheirIdsAcrossARebind) {
  auto listed = list_active_sources(store_, project_.id);
  ASSERT_TRUE(listed && listed->size() == 1);
  const Source source = listed->front();
  const std::string& source_id = source.id;
  const auto insert = [&](const std::string& id, const std::string& key) {
    raw_exec(fmt::format(
        "INSERT INTO plans(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,status) VALUES('{0}','{1}','{2}','{3}','{{}}',1,1,"
        "json_object('external_key','{2}','id','{0}','title','T'),0,'active')",
        id, project_.id, key, source_id));
  };
  const std::string moved_id = "0" + std::string(25, 'A'), kept_id = "0" + std::string(25, 'B');
  insert(moved_id, "file://" + old_root_ + "/PLAN.md#phase-one");
  insert(kept_id, "PLAN#phase-two");
  fs::rename(old_root_, dir_.path() / "b");
  const std::string new_root = fs::canonical(dir_.path() / "b").native();
  ASSERT_TRUE(rebind(new_root, revision(), "folder moved"));

  const std::string moved_key = "file://" + new_root + "/PLAN.md#phase-one";
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM plans WHERE id='{}' AND external_key='{}' AND "
                                "json_extract(payload_json,'$.external_key')=external_key",
                                moved_id, moved_key)),
            1);
  EXPECT_EQ(raw_int(fmt::format("SELECT count(*) FROM plans WHERE id='{}' AND external_key='PLAN#phase-two'",
                                kept_id)),
            1);
  auto keys = list_source_object_keys(store_, source);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->at({ProjectedKind::Plan, moved_key}), moved_id);
}

// An open proposal follows its source: the rebind moves its bound locator and
// a target key derived from the folder's URL, and keeps it bound to the
// source's new revision; the store then projecting the same bytes again keeps
// it bound too. A finished proposal, or one bound to other bytes, stays as it was.
TEST_F(RootRebindingTest, OpenProposalsFollowTheirSourceThroughTheRebind) {
  auto text = [&](const std::string& sql) {
    return store_.connection.query_value<std::string>(sql).value_or("");
  };
  const std::string source_id = text("SELECT id FROM sources");
  auto propose = [&](const std::string& id, const std::string& status, const std::string& fingerprint) {
    const std::string patch = fmt::format(
        R"({{"target":{{"kind":"plan","meta":{{"external_key":"file://{0}/PLAN.md#ship","source_ref":)"
        R"({{"source_id":"{1}","locator":"file://{0}/PLAN.md","source_revision":0,"source_fingerprint":"{2}"}}}}}}}})",
        old_root_, source_id, fingerprint);
    raw_exec(fmt::format(
        "INSERT INTO "
        "mutation_proposals(id,project_id,source_id,base_fingerprint,expected_revision,mutation_type,"
        "patch_json,status,revision,created_at) VALUES('{}','{}','{}','{}',0,'update','{}','{}',1,0)",
        id, project_.id, source_id, fingerprint, patch, status));
  };
  propose("01HZX3V8K9Q2M4N6P7R8S9T0Q1", "approved", "sha256:f");
  propose("01HZX3V8K9Q2M4N6P7R8S9T0Q2", "applied", "sha256:f");
  auto bound = [&](const char* id, const char* member) {
    return text(
        fmt::format("SELECT CAST(json_extract(patch_json,'$.target.meta.{}') AS TEXT) FROM "
                    "mutation_proposals WHERE id='{}'",
                    member, id));
  };
  fs::rename(old_root_, dir_.path() / "b");
  const std::string new_root = fs::canonical(dir_.path() / "b").native();
  ASSERT_TRUE(rebind(new_root, revision(), "folder moved"));
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q1", "source_ref.locator"), "file://" + new_root + "/PLAN.md");
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q1", "external_key"), "file://" + new_root + "/PLAN.md#ship");
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q1", "source_ref.source_revision"), "1");
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q2", "source_ref.locator"), "file://" + old_root_ + "/PLAN.md");
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q2", "source_ref.source_revision"), "0");

  ASSERT_TRUE(carry_open_proposals(store_.connection, project_.id, source_id, 1, 2, "sha256:f"));
  ASSERT_TRUE(carry_open_proposals(store_.connection, project_.id, source_id, 2, 3, "sha256:other"));
  EXPECT_EQ(bound("01HZX3V8K9Q2M4N6P7R8S9T0Q1", "source_ref.source_revision"), "2");
}

}  // namespace
}  // namespace kiv::store::sources

#include "store/artifacts/artifact_registry.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "store/events/write_transaction.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::artifacts {
namespace {

class ArtifactRegistryTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    events::NewEvent note = events::new_event("note.added", "build finished");
    note.session_id = tid("S1");
    auto written = events::run_write_transaction(
        store_, p_, 20, std::move(note),
        [](sqlite::Connection&, uint64_t, events::NewEvent&) -> core::Status { return {}; });
    ASSERT_TRUE(written) << written.error().display();
    source_ = written->event.id;
  }
  uint64_t revision() { return static_cast<uint64_t>(raw_int("SELECT project_revision FROM projects")); }
  compaction::ArtifactDraft draft() {
    return {"report", "reports/test.html", std::string(64, 'A'), 0, "text/html", source_};
  }
  std::string source_;
};

TEST_F(ArtifactRegistryTest, RegistersWithTheSourceEventsBindingAndReadsBack) {
  auto written = record_artifact(store_, p_, revision(), draft());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->artifact.sha256, std::string(64, 'a'));
  EXPECT_EQ(written->artifact.revision, 1u);
  EXPECT_EQ(written->event.event_type, "artifact.recorded");
  EXPECT_EQ(written->event.summary, "Registered external artifact");
  EXPECT_EQ(written->event.session_id, tid("S1"));
  EXPECT_EQ(written->event.work_item_id, tid("W1"));
  EXPECT_EQ(written->event.payload.at("sha256"), std::string(64, 'a'));
  EXPECT_EQ(written->event.payload.at("artifact_id"), written->artifact.id);

  auto read = get_artifact(store_.connection, p_, written->artifact.id);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, written->artifact);
  auto all = list_artifacts(store_.connection, p_);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<ArtifactRecord>{written->artifact});

  auto missing = get_artifact(store_.connection, p_, tid("NONE"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "artifact " + tid("NONE"));
  auto no_project = list_artifacts(store_.connection, tid("P9"));
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().kind, core::ErrorKind::NotFound);
}

TEST_F(ArtifactRegistryTest, RefusalsWriteNothing) {
  const std::string invalid = "artifact requires type, locator, SHA256, size and MIME";
  struct Case {
    const char* name;
    void (*change)(compaction::ArtifactDraft&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"63-digit digest", [](auto& d) { d.sha256.pop_back(); }, invalid},
      {"non-hex digest", [](auto& d) { d.sha256[0] = 'g'; }, invalid},
      {"blank mime", [](auto& d) { d.mime = "   "; }, invalid},
      {"blank type", [](auto& d) { d.artifact_type = ""; }, invalid},
      {"blank locator", [](auto& d) { d.locator = "\t"; }, invalid},
      {"size beyond int64",
       [](auto& d) { d.size = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1; }, invalid},
      {"unknown source event", [](auto& d) { d.source_event_id = std::string(26, '0'); },
       "source event " + std::string(26, '0')},
  };
  const uint64_t before = revision();
  for (const Case& c : cases) {
    compaction::ArtifactDraft d = draft();
    c.change(d);
    auto r = record_artifact(store_, p_, before, d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.message) << c.name;
  }
  auto secret = draft();
  secret.locator = "https://user:hunter2secret@example.com/a";
  EXPECT_FALSE(record_artifact(store_, p_, before, secret));
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(raw_int("SELECT count(*) FROM artifacts"), 0);
}

}  // namespace
}  // namespace kiv::store::artifacts

#include "store/checkpoint/checkpoint_lookups.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::checkpoint {
namespace {

class CheckpointLookupTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    const std::string b = tid("B");
    sql(fmt::format(
        "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,"
        "started_at,start_project_revision,revision) VALUES('{0}','{2}','{3}',NULL,'a','p','m','ended',0,"
        "1,1),('{1}','{2}','{3}','{4}','a','p','m','ended',0,1,1)",
        tid("S2"), tid("S3"), p_, tid("W1"), b));
    for (const char* s : {"S1", "S2", "S3"})
      sql(fmt::format("INSERT INTO session_workstreams VALUES('{}','{}','{}','{}',1,1)", p_, tid(s),
                      tid("W1"), tid("WA")));
    sql(fmt::format("INSERT INTO workstream_ownership VALUES('{}','{}','{}',1)", p_, tid("W1"), tid("WA")));
    checkpoint("C1", "S2", 10);
    checkpoint("C2", "S1", 12);
    checkpoint("C3", "S3", 15);
  }
  // Ownership rows without their catalog: the lookups read only these tables.
  void sql(const std::string& text) { raw_exec("PRAGMA foreign_keys=0;" + text); }
  void checkpoint(const char* tag, const char* session, int revision) {
    sql(fmt::format("INSERT INTO checkpoints VALUES('{}','{}',{},'h','d','n','[]','[]',1,{})", tid(tag),
                    tid(session), revision, revision));
  }
  std::optional<std::string> found(core::Result<std::optional<sessions::CheckpointRecord>> r) {
    EXPECT_TRUE(r) << r.error().display();
    if (!r || !*r) return std::nullopt;
    return (*r)->id;
  }
};

TEST_F(CheckpointLookupTest, OwnershipFormsFollowTheWorkItemsCurrentOwner) {
  const std::optional<std::string> none;
  EXPECT_EQ(found(latest_workstream_checkpoint(store_, p_, tid("W1"), none)), tid("C1"));  // S1 is active
  EXPECT_EQ(found(latest_owned_work_checkpoint(store_, p_, tid("W1"), none)), tid("C2"));
  EXPECT_EQ(found(latest_workstream_checkpoint(store_, p_, tid("W1"), tid("B"))), tid("C3"));

  sql(fmt::format("UPDATE workstream_ownership SET revision=2 WHERE work_item_id='{}'", tid("W1")));
  EXPECT_EQ(found(latest_owned_work_checkpoint(store_, p_, tid("W1"), none)), none);
  EXPECT_EQ(found(latest_workstream_checkpoint(store_, p_, tid("W1"), tid("B"))), none);
}

TEST_F(CheckpointLookupTest, SessionsLatestCheckpointMustBeItsOwn) {
  EXPECT_EQ(found(latest_session_checkpoint(store_, p_, tid("S1"))), std::nullopt);
  sql(fmt::format("UPDATE sessions SET last_checkpoint_id='{}' WHERE id='{}'", tid("C2"), tid("S1")));
  EXPECT_EQ(found(latest_session_checkpoint(store_, p_, tid("S1"))), tid("C2"));
  sql(fmt::format("UPDATE sessions SET last_checkpoint_id='{}' WHERE id='{}'", tid("C1"), tid("S1")));
  auto foreign = latest_session_checkpoint(store_, p_, tid("S1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text, "latest checkpoint belongs to another session");
  auto missing = latest_session_checkpoint(store_, p_, tid("S9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);

  // A checkpoint belongs to the project of its session.
  const std::string other = add_project("P2");
  auto elsewhere = load_checkpoint(store_, other, tid("C1"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text, "checkpoint " + tid("C1"));
}

}  // namespace
}  // namespace kiv::store::checkpoint

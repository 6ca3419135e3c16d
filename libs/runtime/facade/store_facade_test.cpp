/*
 * Checks the project handle functions against a store and session prepared by the base fixture:
 * opening by id, claiming and releasing work, ending a session, appending events and saving
 * checkpoints. Writes name the revision they expect, and revision() is read again for the next
 * write because the one before has moved it. Outcomes are judged from the returned event or error
 * and by counting rows in the events table.
 */
#include "runtime/facade/store_facade.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/ulid.hpp"
#include "runtime/testing/session_project.hpp"

namespace kiv::runtime::facade {
namespace {

class FacadeTest : public testing::SessionProjectTest {
 protected:
  static store::checkpoint::CheckpointDraft draft() {
    return {.context_hash = std::string(64, 'a'),
            .digest = "Read the ledger",
            .next_action = "Write the parser",
            .open_loops = {"tests"},
            .changed_entities = {}};
  }
  // count(*) yields one row even when nothing matches, so an event type that was never written
  // reads as 0.
  int64_t count(const std::string& type) {
    return *store_.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE event_type=?1", type);
  }
  // ASSERT_* macros need a function returning void, so this helper reports a failed open with
  // EXPECT_TRUE.
  ProjectHandle handle() {
    auto opened = open_project_by_id(store_, project_);
    EXPECT_TRUE(opened) << opened.error().display();
    return *opened;
  }
};

TEST_F(FacadeTest, AnUnknownProjectIsNotFound) {
  // A fresh ULID belongs to no stored project, so it is the lookup that fails.
  const std::string id = core::ulid::generate_now();
  auto opened = open_project_by_id(store_, id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "not found: project " + id);
}

TEST_F(FacadeTest, ForwardsWritesToTheStoreUnchanged) {
  ProjectHandle project = handle();
  auto claimed = claim_work(project, revision(), session_, std::nullopt);
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_EQ(claimed->event.event_type, "work.claimed");
  auto released = release_claim(project, revision(), session_, claimed->value.id);
  ASSERT_TRUE(released) << released.error().display();

  // A stale revision comes back as the store's own conflict.
  const uint64_t stale = revision() - 1;
  auto conflict = end_session(project, stale, session_, store::sessions::SessionEndOutcome::Ended);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, core::ErrorKind::RevisionConflict);

  auto note = store::events::new_event("note.added", "A note");
  auto tagged = append_event_with_operation(project, revision(), note, core::ulid::generate_now());
  ASSERT_TRUE(tagged) << tagged.error().display();
  EXPECT_TRUE(tagged->payload.contains("mcp_operation_id"));
  // Appending the same note again without an operation id shows that the earlier call put
  // mcp_operation_id on its own event and left `note` as it was.
  auto plain = append_event(project, revision(), note);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->payload.contains("mcp_operation_id"));
}

TEST_F(FacadeTest, SavesACheckpointInTwoWrites) {
  ProjectHandle project = handle();
  auto saved = create_checkpoint_default(project, revision(), session_, draft());
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->event.event_type, "checkpoint.created");
  EXPECT_EQ(count("checkpoint.started"), 1);
  // The returned event is the second write and carries the current revision, so nothing was
  // written after it.
  EXPECT_EQ(saved->event.project_revision, revision());
}

TEST_F(FacadeTest, AnotherAgentsCheckpointFailsBeforeAnythingIsWritten) {
  ProjectHandle project = handle();
  auto saved = create_checkpoint(project, revision(), session_, draft(), std::string("intruder"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, core::ErrorKind::RuleViolation) << saved.error().display();
  EXPECT_NE(saved.error().text.find("checkpoint caller differs from the session agent"), std::string::npos);
  // A count of zero shows that the agent check comes before the first write, not between the two.
  EXPECT_EQ(count("checkpoint.started"), 0);
}

// The TEMP trigger belongs to this connection and aborts only inserts into checkpoints, so
// checkpoint.started is still recorded.
TEST_F(FacadeTest, AFailedCompletionNamesTheAttemptAndKeepsIt) {
  ProjectHandle project = handle();
  // The completion's insert fails; the attempt before it does not touch the table.
  ASSERT_TRUE(store_.connection.execute(
      "CREATE TEMP TRIGGER refuse_checkpoint BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT, "
      "'disk went away'); END"));
  auto saved = create_checkpoint_default(project, revision(), session_, draft());
  ASSERT_FALSE(saved);
  ASSERT_EQ(saved.error().kind, core::ErrorKind::CheckpointIncomplete);
  const std::string attempt = *store_.connection.query_value<std::string>(
      "SELECT id FROM events WHERE event_type='checkpoint.started'");
  // Only the two ends of the message are compared; the cause between them is left open.
  const std::string display = saved.error().display();
  EXPECT_TRUE(display.starts_with("checkpoint attempt " + attempt + " did not complete: ")) << display;
  EXPECT_TRUE(display.ends_with("; inspect session show before retrying")) << display;
  EXPECT_EQ(count("checkpoint.started"), 1);
  EXPECT_EQ(count("checkpoint.created"), 0);
}

}  // namespace
}  // namespace kiv::runtime::facade

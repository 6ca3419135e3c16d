/*
 * Exercises the progress record against a real project store, with a ledger of two work items as
 * the starting point. Most tests arrange sessions, checkpoints or ledger texts and read the record
 * through the fixture's `progress`, which evaluates the item both singly and through a batch and
 * expects equal results. Tests that hand over an altered item or expect a failure call the
 * evaluation functions directly. Two tests change store rows by SQL to reach states the fixture's
 * helpers do not produce.
 */
#include "runtime/status/work_progress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/testing/status_project.hpp"
#include "store/branch/branches.hpp"

namespace kiv::runtime::status {
namespace {

class WorkProgressTest : public testing::StatusProject {
 protected:
  void SetUp() override {
    write_ledgers(
        "  - {id: W-1, title: One, status: in_progress, next_action: wire the reader}\n"
        "  - {id: W-2, title: Two, status: ready, next_action: start}\n");
  }

  // The single evaluation, checked against the batched one over the same store.
  core::Json progress(const std::string& key, const std::optional<std::string>& branch = {}) {
    // Looked up on each call, so a ledger rewritten by the test is seen.
    const auto item = work_item(key);
    auto single = evaluate_work_progress(project.store, project_id, item, branch);
    EXPECT_TRUE(single) << single.error().display();
    auto batch = ProgressBatch::read(project.store, project_id, branch);
    EXPECT_TRUE(batch) << batch.error().display();
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this guard keeps a failed result from being dereferenced.
    if (!single || !batch) return {};
    auto batched = batch->evaluate(item);
    EXPECT_TRUE(batched) << batched.error().display();
    if (batched) {
      EXPECT_EQ(*batched, *single);
    }
    return *single;
  }

  // Creates a branch and returns its id, or an empty string after recording the failure.
  std::string branch(const std::string& name) {
    auto created = store::branch::create_branch(project.store, project_id, revision(),
                                                {.name = name, .actor = "agent", .reason = "try"});
    EXPECT_TRUE(created) << created.error().display();
    return created ? created->value.id : std::string();
  }
};

TEST_F(WorkProgressTest, WithoutCheckpointShowsTheSourceAlone) {
  const core::Json view = progress("W-1");
  EXPECT_TRUE(view.at("latest_checkpoint_next_action").is_null());
  EXPECT_TRUE(view.at("differs_from_source").is_null());
  EXPECT_EQ(view.at("boundary"),
            "Checkpoint progress does not modify the authoritative source or establish completion.");
  EXPECT_EQ(view.at("scope"),
            "exact work, branch and current workstream ownership; includes active and closed sessions");
  const core::Json& source = view.at("source_next_action");
  EXPECT_EQ(source.at("text"), "wire the reader");
  EXPECT_TRUE(source.at("locator").get<std::string>().ends_with("/work.yaml"));
  EXPECT_EQ(source.at("freshness"), "fresh");
  EXPECT_EQ(source.at("truncated"), false);
  EXPECT_TRUE(source.at("projected_at").is_number_integer());
  EXPECT_EQ(source.at("timestamp_basis"), "source projection receipt; source edit time is not recorded");
  // The two sizes pin the exact member count, so a member added to source_view or progress_view
  // fails here until the test is adapted.
  EXPECT_EQ(source.size(), 9u);
  EXPECT_EQ(view.size(), 5u);
}

TEST_F(WorkProgressTest, CheckpointBesideTheSource) {
  const std::string session = start_on("W-1");
  // Saved first in the same session and unlike the source: were it picked instead of the later
  // one, both the id and `differs_from_source` below would be wrong.
  save_checkpoint(session, "old step");
  const std::string latest = save_checkpoint(session, "wire the reader");
  const core::Json view = progress("W-1");
  const core::Json& checkpoint = view.at("latest_checkpoint_next_action");
  EXPECT_EQ(checkpoint.at("checkpoint_id"), latest);
  EXPECT_EQ(checkpoint.at("session_id"), session);
  EXPECT_EQ(checkpoint.at("session_status"), "active");
  EXPECT_EQ(checkpoint.at("text"), "wire the reader");
  EXPECT_EQ(checkpoint.at("context_hash_verified"), false);
  EXPECT_EQ(
      checkpoint.at("session_label"),
      (core::Json{
          {"agent_id", "agent"}, {"model", "model"}, {"provider", "prov"}, {"is_caller_proof", false}}));
  EXPECT_EQ(checkpoint.at("details"),
            (core::Json{{"cli", {"session", "show", session}}, {"mcp", "kiv_session_get"}}));
  EXPECT_EQ(checkpoint.at("actor").at("agent_id"), "agent");
  EXPECT_EQ(checkpoint.size(), 11u);
  EXPECT_EQ(view.at("differs_from_source"), false);
  // Another work item's sessions do not count.
  EXPECT_TRUE(progress("W-2").at("latest_checkpoint_next_action").is_null());
}

TEST_F(WorkProgressTest, TextsAreCappedAndCompareRawBytes) {
  struct Case {
    std::string source;
    std::string checkpoint;
    bool truncated;
    bool differs;
    bool same_text;
  };
  const std::string a240(240, 'a');
  // The first two rows sit on either side of the cap: 240 characters are shown whole, 241 are cut.
  const Case cases[] = {
      {a240, a240, false, false, true},
      {a240 + "a", a240 + "a", true, false, true},
      // 240 characters of two bytes each are not cut.
      {std::string(120, 'x') +
           [] {
             // Each of these letters takes two bytes in UTF-8, so with the 120 plain ones the text
             // has 360 bytes but 240 characters. It gets past the byte comparison in
             // exceeds_text_cap, and the character count then finds it within the cap.
             std::string s;
             for (int i = 0; i < 120; ++i) s += "\u00e9";
             return s;
           }(),
       "x", false, true, false},
      // Blanks only: the shown texts are the same, the records are not.
      {"wire  the reader", "wire the reader", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The single quotes keep the doubled blank of the last row intact in YAML; a table text must
    // therefore not contain a single quote itself.
    write_ledgers("  - {id: W-1, title: One, status: in_progress, next_action: '" + c.source + "'}\n");
    const std::string session = start_on("W-1");
    save_checkpoint(session, c.checkpoint);
    const core::Json view = progress("W-1");
    const core::Json& source = view.at("source_next_action");
    const core::Json& checkpoint = view.at("latest_checkpoint_next_action");
    EXPECT_EQ(source.at("truncated"), c.truncated);
    // Bytes can stand for characters here because the checkpoint texts in the table are all ASCII.
    EXPECT_EQ(checkpoint.at("truncated"), c.checkpoint.size() > 240);
    EXPECT_EQ(view.at("differs_from_source"), c.differs);
    EXPECT_EQ(source.at("text") == checkpoint.at("text"), c.same_text);
    if (c.truncated) {
      EXPECT_TRUE(source.at("text").get<std::string>().ends_with("\u2026"));
    }
    end_session(session);
  }
}

TEST_F(WorkProgressTest, OnlyTheExactBranchAndCurrentOwnershipCount) {
  const std::string side = branch("side");
  save_checkpoint(start_on("W-1", side), "on the side");
  // Passing no branch means sessions without a branch, not sessions on any branch, so the side
  // checkpoint stays out.
  EXPECT_TRUE(progress("W-1").at("latest_checkpoint_next_action").is_null());
  EXPECT_EQ(progress("W-1", side).at("latest_checkpoint_next_action").at("text"), "on the side");

  save_checkpoint(start_on("W-1"), "main line");
  EXPECT_EQ(progress("W-1").at("latest_checkpoint_next_action").at("text"), "main line");
  // The work item moved on to another ownership: the older sessions' checkpoints no longer count.
  ASSERT_TRUE(project.store.connection.execute("UPDATE workstream_ownership SET revision=revision+1"));
  // The UPDATE has no WHERE clause, so it moves the ownership behind both sessions on; the
  // checkpoints themselves are untouched, yet neither view counts them any more.
  EXPECT_TRUE(progress("W-1").at("latest_checkpoint_next_action").is_null());
  EXPECT_TRUE(progress("W-1", side).at("latest_checkpoint_next_action").is_null());
}

TEST_F(WorkProgressTest, SecretsAreWithheld) {
  // The refresh refuses such a ledger, so the item is changed as it is handed over.
  auto item = work_item("W-1");
  // Only part of the text looks like a token, but the whole text is replaced. It has 50 characters
  // (14 and 36), well under the cap, hence `truncated` is false below.
  item.record.next_action = "use token ghp_" + std::string(36, 'A');
  auto view = evaluate_work_progress(project.store, project_id, item, std::nullopt);
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->at("source_next_action").at("text"), "[sensitive content withheld]");
  EXPECT_EQ(view->at("source_next_action").at("truncated"), false);
}

TEST_F(WorkProgressTest, UnprojectedRevisionHasNoProjectionTime) {
  auto item = work_item("W-1");
  // Moves the reference to a revision the store never projected. The rest of the record is still
  // built, and the batch, which finds no entry for that id and revision, must give the same null.
  item.record.meta.source_ref.source_revision += 40;
  auto single = evaluate_work_progress(project.store, project_id, item, std::nullopt);
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_TRUE(single->at("source_next_action").at("projected_at").is_null());
  auto batch = ProgressBatch::read(project.store, project_id, std::nullopt);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch->evaluate(item), *single);
}

TEST_F(WorkProgressTest, CheckpointWithoutReceiptFails) {
  save_checkpoint(start_on("W-1"), "step");
  // A log damaged from outside: the store itself never deletes an event.
  ASSERT_TRUE(project.store.connection.execute("DROP TRIGGER event_no_delete"));
  // Only the event goes while the checkpoint stays, so the latest checkpoint is still found and it
  // is the search for its receipt that fails.
  ASSERT_TRUE(project.store.connection.execute("DELETE FROM events WHERE event_type='checkpoint.created'"));
  const auto item = work_item("W-1");
  auto single = evaluate_work_progress(project.store, project_id, item, std::nullopt);
  ASSERT_FALSE(single);
  // Reading the batch must succeed even now; the failure comes from `evaluate`, through its call
  // to `check`.
  auto batched = ProgressBatch::read(project.store, project_id, std::nullopt)->evaluate(item);
  ASSERT_FALSE(batched);
  // Callers may switch between the two routes, so the wording must match as well as the failure.
  EXPECT_EQ(single.error().display(), batched.error().display());
  EXPECT_EQ(single.error().display(), "storage error: checkpoint has no creation receipt");
}

}  // namespace
}  // namespace kiv::runtime::status

/*
 * Runs proposals through apply and recover on a project on disk and checks four kinds of evidence
 * against each other: the answer, the ledger's bytes, the published mutation directories and the
 * recorded events. The fixture's helpers bring a proposal to a wanted state, `review` then sends
 * the action, and the assertions read the files and the store again instead of relying on the
 * answer alone. A refusal can arrive as an error, with no answer at all, or as an answer whose
 * `ok` is false, so the tests check the outer result before they look inside it. The last test
 * runs one recovery per table row on a shared project and resets the ledger for each.
 */
#include "runtime/proposal/proposal_application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/testing/application_project.hpp"
#include "runtime/testing/held_lock.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::proposal {
namespace {

namespace fs = std::filesystem;
using core::mutation::ProposalStatus;
using proposal::ReviewAction;

using testing::read_file;
using testing::write_file;

class ProposalApplicationTest : public testing::ApplicationProject {
 protected:
  // The published mutation directories (hidden ones are never read).
  std::vector<std::string> plan_directories() {
    std::vector<std::string> names;
    // Iterating a missing directory throws, and a project with no published application may not
    // have one, so absence counts as an empty list.
    if (!fs::exists(mutations())) return names;
    // Iteration order is unspecified; callers compare at most one name or only the size, so the
    // list stays unsorted.
    for (const auto& entry : fs::directory_iterator(mutations()))
      if (entry.is_directory() && !entry.path().filename().string().starts_with("."))
        names.push_back(entry.path().filename().string());
    return names;
  }

  int64_t count_events_of(std::string_view type) {
    // count(*) yields a row even when no event matches, so an unknown type comes back as 0 and not
    // as an empty value.
    return *project.store.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE event_type=?1",
                                                          std::string(type));
  }
};

TEST_F(ProposalApplicationTest, ApplyWritesTheLedgerKeepsItsSnapshotsAndRecordsTheFinish) {
  const std::string id = approved();
  // Read before the apply, which replaces the file; it is compared with `before.yaml` below.
  const std::string before = read_file(ledger());
  auto applied = review(id, ReviewAction::Apply);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(applied->ok) << (applied->error ? applied->error->display() : "");
  EXPECT_EQ(applied->code, "proposal_recorded");
  EXPECT_EQ(applied->write_outcome, "applied");
  EXPECT_EQ(applied->source_write_performed, std::optional<bool>(true));
  EXPECT_TRUE(applied->source_refresh_performed);
  EXPECT_EQ(applied->event.event_type, "proposal.applied");
  EXPECT_EQ(applied->proposal.status, ProposalStatus::Applied);
  // The answer carries the revision reached after the finish was recorded, so a caller can use it
  // as the next expected revision.
  EXPECT_EQ(applied->project_revision, revision());
  ASSERT_TRUE(applied->apply_attempt);
  EXPECT_TRUE(applied->apply_attempt->resolved_by);
  // A reference into `applied`, which has to outlive the uses of `plan` below.
  const core::mutation::MutationWritePlan& plan = applied->apply_attempt->write_plan;
  EXPECT_EQ(applied->recovery_directory, ".kiv/mutations/" + plan.id);

  const std::string after = read_file(ledger());
  EXPECT_NE(after.find("Review the report"), std::string::npos) << after;
  EXPECT_EQ(plan_directories(), std::vector<std::string>{plan.id});
  EXPECT_EQ(read_file(mutations() / plan.id / "before.yaml"), before);
  EXPECT_EQ(read_file(mutations() / plan.id / "after.yaml"), after);
  // Compared as exact text, so a change in the encoder's layout or field order fails here even if
  // the data is equal.
  EXPECT_EQ(read_file(mutations() / plan.id / "plan.json"), core::codec::to_pretty_text(plan));
  EXPECT_EQ(count_events_of("proposal.apply_started"), 1);
  EXPECT_EQ(count_events_of("proposal.applied"), 1);

  // Applied is final: apply is refused, and recover answers the finished application as it
  // stands, even from a caller that saw an older revision, without writing anything.
  auto again = review(id, ReviewAction::Apply);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid transition: cannot RequireManualApply a Applied proposal");
  const uint64_t finished_at = revision();
  // With a finish at revision 12 this asks with 12 and then 9: a stale expected revision is no
  // conflict when nothing remains to be written.
  for (uint64_t expected : {finished_at, finished_at - 3}) {
    auto recovered = review(id, ReviewAction::Recover, "Checked the change", expected);
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_TRUE(recovered->ok);
    EXPECT_FALSE(recovered->error);
    EXPECT_EQ(recovered->code, "proposal_recorded");
    EXPECT_EQ(recovered->write_outcome, "completed");
    EXPECT_EQ(recovered->source_write_performed, std::optional<bool>(false));
    EXPECT_EQ(recovered->event.event_type, "proposal.applied");
    // The same event id shows that recover returns the recorded finish and does not append a
    // second one.
    EXPECT_EQ(recovered->event.id, applied->event.id);
    EXPECT_EQ(recovered->proposal.status, ProposalStatus::Applied);
    EXPECT_EQ(recovered->apply_attempt, applied->apply_attempt);
    EXPECT_EQ(recovered->recovery_directory, applied->recovery_directory);
    EXPECT_EQ(recovered->project_revision, finished_at);
  }
  // An unmoved revision, the same bytes and a single applied event together show that both
  // recovers left no trace.
  EXPECT_EQ(revision(), finished_at);
  EXPECT_EQ(read_file(ledger()), after);
  EXPECT_EQ(count_events_of("proposal.applied"), 1);
}

// A proposal binds the bytes it was made from: the ledger re-indexed without
// a change of its bytes (a forced reindex, as a moved folder's re-read is)
// leaves an approved proposal applicable.
TEST_F(ProposalApplicationTest, AReindexOfUnchangedBytesKeepsAnApprovedProposalApplicable) {
  // Approved before the reindex, so that the refresh falls between the approval and the apply.
  const std::string id = approved();
  auto manifest = source::manifest::load_manifest(project.root());
  ASSERT_TRUE(manifest);
  auto reindexed = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Force);
  // Two levels are checked: the call returned a report, and the report itself says the refresh
  // succeeded.
  ASSERT_TRUE(reindexed && reindexed->ok);
  auto applied = review(id, ReviewAction::Apply);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(applied->ok) << (applied->error ? applied->error->display() : "");
  EXPECT_EQ(applied->proposal.status, ProposalStatus::Applied);
}

TEST_F(ProposalApplicationTest, RefusalsBeforeAnyWrite) {
  const std::string draft = proposed();
  const std::string before = read_file(ledger());
  auto refused = review(draft, ReviewAction::Apply);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid transition: cannot RequireManualApply a Draft proposal");

  const std::string id = approved();
  // Called directly to control the actor. A single space is one byte, inside 1..256, and is still
  // refused, so the limit is not on length alone.
  auto blank = apply_or_recover_application(
      project.store, project.root(), project_id,
      {.proposal_id = id, .actor = " ", .reason = "r", .expected_revision = revision()});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "application requires an actor of 1..256 bytes and reason of 1..4096 bytes");

  // Neither an approved proposal nor one a work action left ready or draft has an
  // application to recover.
  const std::string ready = proposed();
  ASSERT_TRUE(review(ready, ReviewAction::Submit));
  // Three states with no recorded start: approved, submitted and a fresh draft.
  for (const std::string& unstarted : {id, ready, proposed()}) {
    auto nothing = review(unstarted, ReviewAction::Recover);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().display(),
              "invalid transition: proposal has no unfinished application to recover");
  }

  {
    // Shortens the wait for the lock so the refusal comes quickly; the block's end restores the
    // wait and releases the held lock.
    const mutation::ScopedLockWaitForTesting wait(testing::kShortLockWait);
    // The lock file is named after the source's id, so applications to the same source exclude one
    // another.
    testing::HeldElsewhere held(project.root(), core::ulid::canonical(stored(id).source_id) + ".lock");
    auto locked = review(id, ReviewAction::Apply);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, core::ErrorKind::MutationConflict);
  }
  EXPECT_EQ(read_file(ledger()), before);
  EXPECT_TRUE(plan_directories().empty());
  // Being locked out does not use up the approval: the same proposal can be applied later.
  EXPECT_EQ(stored(id).status, ProposalStatus::Approved);
}

TEST_F(ProposalApplicationTest, AReadOnlyLedgerFailsTheProposalWithoutADirectory) {
  const std::string id = approved();
  ASSERT_EQ(::chmod(ledger().c_str(), 0444), 0);
  auto refused = review(id, ReviewAction::Apply);
  ::chmod(ledger().c_str(), 0644);
  // Checked only after the mode is restored, because a failed ASSERT leaves the test at once and
  // would keep the ledger read-only. Unlike the draft's refusal, this one is an answer, since the
  // proposal's status changed.
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->code, "SourceUnavailable");
  EXPECT_EQ(refused->write_outcome, "not_requested");
  EXPECT_EQ(refused->proposal.status, ProposalStatus::Failed);
  EXPECT_TRUE(plan_directories().empty());
  EXPECT_EQ(count_events_of("proposal.apply_started"), 0);
}

TEST_F(ProposalApplicationTest, AnUnfinishedAttemptIsPendingUntilRecovered) {
  const std::string id = approved();
  const Started started = start_attempt(id);
  // Counted after the start was recorded, so the later comparison covers only what the second
  // apply adds.
  const int64_t events = count_events();
  auto pending = review(id, ReviewAction::Apply);
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_FALSE(pending->ok);
  EXPECT_EQ(pending->write_outcome, "pending_recovery");
  // Empty, not false: with the attempt unfinished, the answer does not claim whether the source
  // was written.
  EXPECT_EQ(pending->source_write_performed, std::nullopt);
  EXPECT_EQ(pending->event.event_type, "proposal.apply_started");
  ASSERT_TRUE(pending->error);
  EXPECT_EQ(pending->error->display(),
            "mutation application " + pending->apply_attempt->event_id + " for proposal " + id +
                " needs recovery: use proposal recover to inspect and resume the recorded attempt");
  EXPECT_EQ(count_events(), events);
  // A plain apply does not resume the attempt, so the ledger still holds the before text.
  EXPECT_EQ(read_file(ledger()), started.before);
  EXPECT_EQ(plan_directories().size(), 1u);
}

// Recovery decides by the ledger's bytes and by the snapshots on disk.
TEST_F(ProposalApplicationTest, RecoveryByTheLedgerAndSnapshotsOnDisk) {
  using Started = testing::ApplicationProject::Started;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture and get all they need as arguments.
    void (*disturb)(const fs::path& ledger, const fs::path& directory, const Started& started);
    const char* outcome;
    std::optional<bool> written;
    ProposalStatus status;
    const char* event;
    // Null where the text is not checked.
    const char* message;  // of a stopped recovery
    bool ledger_after;    // else untouched
  };
  const std::vector<Case> cases = {
      {"ledger still before", [](const fs::path&, const fs::path&, const Started&) {}, "recovered", true,
       ProposalStatus::Applied, "proposal.applied", nullptr, true},
      {"ledger already after",
       [](const fs::path& ledger, const fs::path&, const Started& s) { write_file(ledger, s.after); },
       "recovered", false, ProposalStatus::Applied, "proposal.applied", nullptr, true},
      {"ledger edited by hand",
       [](const fs::path& ledger, const fs::path&, const Started& s) {
         // A trailing YAML comment changes no data, yet it makes a conflict: the ledger is matched
         // by bytes, not by meaning.
         write_file(ledger, s.before + "# x\n");
       },
       "stopped", false, ProposalStatus::Conflict, "proposal.apply_conflict",
       "current source matches neither recorded snapshot; retained both snapshots without overwriting it",
       false},
      {"after snapshot edited",
       [](const fs::path&, const fs::path& directory, const Started& s) {
         // The ledger still holds the before text here, so the altered snapshot alone stops the
         // recovery.
         write_file(directory / "after.yaml", s.after + "\n");
       },
       "stopped", false, ProposalStatus::Conflict, "proposal.apply_conflict",
       "recovery snapshot differs from its immutable write plan", false},
      {"directory replaced by a file",
       [](const fs::path&, const fs::path& directory, const Started&) {
         // The path still exists but is no directory, so the snapshots cannot be read; that ends
         // as Failed, not as Conflict.
         fs::remove_all(directory);
         write_file(directory, "x");
       },
       "stopped", false, ProposalStatus::Failed, "proposal.apply_failed", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left the ledger applied or edited, so it is reset before the
    // proposal is made from its bytes.
    write_ledger(testing::kInProgressWork);
    const std::string id = approved();
    const Started started = start_attempt(id);
    const fs::path directory = mutations() / started.plan.id;
    c.disturb(ledger(), directory, started);
    // Taken after the disturbance and before the recover: for the hand-edited row it is the before
    // text plus "# x\n", which must survive unchanged.
    const std::string disturbed = read_file(ledger());
    auto recovered = review(id, ReviewAction::Recover);
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_EQ(recovered->write_outcome, c.outcome);
    EXPECT_EQ(recovered->ok, std::string_view(c.outcome) == "recovered");
    EXPECT_EQ(recovered->source_write_performed, c.written);
    EXPECT_EQ(recovered->proposal.status, c.status);
    EXPECT_EQ(recovered->event.event_type, c.event);
    if (c.message) {
      ASSERT_TRUE(recovered->error);
      EXPECT_EQ(recovered->error->text, c.message);
    }
    EXPECT_EQ(read_file(ledger()), c.ledger_after ? started.after : disturbed);
    // The row that put a file in the directory's place has no snapshots left to keep, so it is
    // skipped here.
    if (std::string_view(c.outcome) == "stopped" && fs::is_directory(directory)) {
      EXPECT_TRUE(fs::exists(directory / "before.yaml"));
      EXPECT_TRUE(fs::exists(directory / "after.yaml"));
    }
    // Works for the plain file of the last row as well as for a directory.
    fs::remove_all(directory);
  }
}

}  // namespace
}  // namespace kiv::runtime::proposal

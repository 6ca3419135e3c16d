/*
 * Tests what the receipt checks accept and refuse: a branch is created, raw SQL then changes its
 * row, its events or the project, and the branch is read again. The fixture's helpers build a
 * creation payload, put it in place of the stored one and fetch the error of a failed
 * verification. The cases within a test build on each other, since rows changed by one step stay
 * changed for the next.
 */
#include "store/branch/branch_receipts.hpp"

#include <gtest/gtest.h>

#include "store/branch/testing/branch_fixture.hpp"

namespace kiv::store::branch {
namespace {

using testing::exec_ok;
using testing::id26;

// Adds the creation-receipt helpers to the shared branch fixture, so a test can put a receipt at
// odds with its row.
class BranchReceipts : public testing::BranchStore {
 protected:
  // Rewrites the creation receipt's payload.
  void set_creation_payload(const std::string& branch, const std::string& payload) {
    // Comes before each UPDATE or DELETE of `events` in these tests; the INSERT of a second
    // receipt does without it.
    allow_log_edits();
    exec_ok(c(), "UPDATE events SET payload_json=?1 WHERE branch_id=?2 AND event_type='branch.created'",
            payload, branch);
  }
  // `extra` is spliced in raw after the fork number, so it must begin with a comma. The name is
  // fixed, so the payload fits only a branch created as "feature".
  std::string creation_payload(const std::string& branch, uint64_t fork, const std::string& extra = "") {
    return R"({"branch_id":")" + branch + R"(","name":"feature","fork_project_revision":)" +
           std::to_string(fork) + extra + "}";
  }
  core::Error verify_error(const std::string& branch) {
    auto v = verify_branch_receipt(c(), P, branch);
    EXPECT_FALSE(v);
    return v ? core::Error::storage("verified") : v.error();
  }
};

// One text covers every mismatch with the creation receipt, so the cases below change one thing at
// a time.
constexpr std::string_view kDisagrees = "branch row disagrees with its immutable creation receipt";

TEST_F(BranchReceipts, CompareTheRowWithItsCreationReceipt) {
  // Set before the branch is created, so that it forks at 3, the number the agreeing payloads
  // carry.
  exec_ok(c(), "UPDATE projects SET project_revision=3");
  const std::string b = create("feature");
  struct Case {
    std::string payload;
    bool agrees;
  };
  // Optional keys may be absent or null alike. A fork of 3.0 is refused although it equals 3,
  // names compare with case, and a parent the row does not have is a mismatch.
  const Case cases[] = {
      {creation_payload(b, 3), true},
      {creation_payload(b, 3, R"(,"parent_branch_id":null,"git_binding":null)"), true},
      {R"({"branch_id":")" + b + R"(","name":"feature","fork_project_revision":3.0})", false},
      {creation_payload(b, 4), false},
      {R"({"branch_id":")" + b + R"(","name":"Feature","fork_project_revision":3})", false},
      {creation_payload(b, 3, R"(,"parent_branch_id":")" + b + "\""), false},
  };
  for (const Case& k : cases) {
    set_creation_payload(b, k.payload);
    auto v = verify_branch_receipt(c(), P, b);
    if (k.agrees) {
      EXPECT_TRUE(v) << k.payload << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v) << k.payload;
      EXPECT_EQ(v.error().kind, core::ErrorKind::SourceConflict);
      EXPECT_EQ(v.error().text, kDisagrees);
    }
  }

  // The row's ref must be the binding's requested ref, byte for byte.
  exec_ok(c(), "UPDATE branches SET git_ref='Feature/x' WHERE id=?1", b);
  // A row with a ref also needs a receipt with a binding.
  set_creation_payload(b, creation_payload(b, 3));
  EXPECT_EQ(verify_error(b).text, kDisagrees);
  const std::string bound =
      creation_payload(b, 3,
                       R"(,"git_binding":{"requested_ref":"feature/x","resolved_ref":null,"commit_sha":")" +
                           std::string(40, 'a') + R"(","repository_root":"/repo","observed_at":1})");
  set_creation_payload(b, bound);
  EXPECT_EQ(verify_error(b).text, kDisagrees);
  exec_ok(c(), "UPDATE branches SET git_ref='feature/x' WHERE id=?1", b);
  EXPECT_TRUE(verify_branch_receipt(c(), P, b));

  // A binding with a key it does not know does not read.
  set_creation_payload(b, creation_payload(b, 3,
                                           R"(,"git_binding":{"requested_ref":"feature/x","commit_sha":")" +
                                               std::string(40, 'a') +
                                               R"(","repository_root":"/repo","observed_at":1,"extra":1})"));
  // The kind is Json, not SourceConflict: the payload fails to read before it can be compared.
  EXPECT_EQ(verify_error(b).kind, core::ErrorKind::Json);
}

TEST_F(BranchReceipts, RefuseTwoCreationReceiptsAndLoadABranchWithoutOne) {
  const std::string b = create("feature");
  // The copy repeats the first receipt under a new id, so even two receipts that say the same are
  // refused.
  exec_ok(c(),
          "INSERT INTO "
          "events(id,project_id,branch_id,event_type,importance,summary,payload_json,project_revision,"
          "created_at) SELECT "
          "?1,project_id,branch_id,event_type,importance,summary,payload_json,project_revision,"
          "created_at FROM events WHERE branch_id=?2",
          id26("0EV2"), b);
  EXPECT_EQ(verify_error(b).text, "branch has multiple creation receipts");

  allow_log_edits();
  exec_ok(c(), "DELETE FROM events WHERE branch_id=?1", b);
  auto loaded = verify_branch_receipt(c(), P, b);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->creation_event_id, std::nullopt);
  EXPECT_EQ(loaded->git_binding, std::nullopt);

  // A missing row is an error, unlike the missing receipt above.
  EXPECT_EQ(verify_error(id26("0NOPE")).text, "work branch " + id26("0NOPE"));
}

TEST_F(BranchReceipts, AClosedRowWithoutItsClosureReceiptIsNotSound) {
  const std::string b = create("feature");
  for (const char* status : {"merged", "abandoned"}) {
    // The creation receipt stays intact, so the refusal can only come from the closure check.
    exec_ok(c(), "UPDATE branches SET status=?1,revision=2 WHERE id=?2", status, b);
    auto v = verify_branch_receipt(c(), P, b);
    ASSERT_FALSE(v) << status;
    EXPECT_EQ(v.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(v.error().text, "branch row disagrees with its closure receipt");
  }
}

TEST_F(BranchReceipts, ForkCheckWantsAnActiveBranchForkedNoLaterThanTheRevision) {
  exec_ok(c(), "UPDATE projects SET project_revision=5");
  const std::string b = create("feature");
  EXPECT_TRUE(check_branch_fork(c(), P, std::nullopt, 0));
  // The branch forked at 5: revision 5 is still allowed, 4 is too early.
  EXPECT_TRUE(check_branch_fork(c(), P, b, 5));
  auto early = check_branch_fork(c(), P, b, 4);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "work branch has an invalid fork revision or parent");

  exec_ok(c(), "UPDATE branches SET status='abandoned' WHERE id=?1", b);
  // The row lacks a closure receipt too, yet the error names the active branch, so the status is
  // judged before the receipts.
  EXPECT_EQ(check_branch_fork(c(), P, b, 5).error().text, "active branch " + b);
}

TEST_F(BranchReceipts, CurrentBranchOfAMissingProjectIsAStorageFailure) {
  // The main line is an empty value and a missing project an error, so a caller cannot mistake one
  // for the other.
  EXPECT_EQ(*current_branch_id(c(), P), std::nullopt);
  auto missing = current_branch_id(c(), id26("0NOPE"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Storage);
}

}  // namespace
}  // namespace kiv::store::branch

/*
 * Checks each pairing of action and status against a written table, then the stored status names
 * and the folder path. A new status or action needs a new column or row here, along with the array
 * entry and loop bound that go with it.
 */
#include "core/mutation/proposal_transition.hpp"

#include <gtest/gtest.h>

namespace kiv::core::mutation {
namespace {

TEST(ProposalTransition, FullTable) {
  using S = ProposalStatus;
  using A = ProposalAction;
  // 255 is none of the seven declared statuses, so it can mark a refused cell without being taken
  // for a result.
  constexpr S kRefused = static_cast<S>(255);
  // The order must match the table's rows, as that of `states` must match its columns.
  const A actions[] = {A::Submit, A::Approve, A::Reject, A::Conflict, A::Fail, A::RequireManualApply};
  const S states[] = {S::Draft, S::Ready, S::Approved, S::Applied, S::Conflict, S::Rejected, S::Failed};
  const S R = kRefused;
  // Rows: actions; columns: current status.
  const S table[6][7] = {
      {S::Ready, R, R, R, R, R, R},
      {R, S::Approved, R, R, R, R, R},
      {S::Rejected, S::Rejected, S::Rejected, R, R, R, R},
      {S::Conflict, S::Conflict, S::Conflict, R, R, R, R},
      {S::Failed, S::Failed, S::Failed, R, R, R, R},
      {R, R, S::Approved, R, R, R, R},
  };
  for (int a = 0; a < 6; ++a)
    for (int s = 0; s < 7; ++s) {
      auto r = proposal_transition(actions[a], states[s]);
      if (table[a][s] == kRefused) {
        // ASSERT stops the test here, since the error may be read only from a failed result.
        ASSERT_FALSE(r) << a << "," << s;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidTransition);
      } else {
        ASSERT_TRUE(r) << a << "," << s;
        EXPECT_EQ(*r, table[a][s]);
      }
    }
  EXPECT_EQ(proposal_transition(A::Submit, S::Ready).error().display(),
            "invalid transition: cannot Submit a Ready proposal");
  EXPECT_EQ(proposal_transition(A::Approve, S::Draft).error().display(),
            "invalid transition: cannot Approve a Draft proposal");
  EXPECT_EQ(proposal_transition(A::RequireManualApply, S::Failed).error().display(),
            "invalid transition: cannot RequireManualApply a Failed proposal");
}

TEST(ProposalStatusNames, StoreSpelling) {
  EXPECT_EQ(codec::enum_name(ProposalStatus::Approved), "approved");
  EXPECT_EQ(codec::enum_from_name<ProposalStatus>("failed"), ProposalStatus::Failed);
  // Stored names are matched by exact case, so the capitalised label used in messages is not
  // accepted.
  EXPECT_FALSE(codec::enum_from_name<ProposalStatus>("Ready"));
}

TEST(MutationFilePath, UlidOnly) {
  EXPECT_EQ(*mutation_file_path("01ARZ3NDEKTSV4RRFFQ69G5FAV"), ".kiv/mutations/01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // Lower-case input must give the same upper-case folder as the line above.
  EXPECT_EQ(*mutation_file_path("01arz3ndektsv4rrffq69g5fav"), ".kiv/mutations/01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_FALSE(mutation_file_path("../../etc"));
}

}  // namespace
}  // namespace kiv::core::mutation

#include "store/records/claim_record.hpp"

#include <gtest/gtest.h>

#include "core/workstream/workstream_records.hpp"

namespace kiv::store::records {
namespace {

TEST(ClaimRecordText, RefusalListsLiveClaimsWithEveryKey) {
  ClaimRecord held{"01ARZ3NDEKTSV4RRFFQ69G5FAV",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAW",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAX",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAY",
                   "agent \"a\"",
                   std::nullopt,
                   "active",
                   -5,
                   std::nullopt,
                   std::nullopt,
                   1};
  ClaimRecord leased = held;
  leased.id = "01ARZ3NDEKTSV4RRFFQ69G5FAZ";
  leased.branch_id = "01ARZ3NDEKTSV4RRFFQ69G5FB0";
  leased.expires_at = 90;
  core::Error refusal = claims_conflict({held, leased});
  EXPECT_EQ(refusal.kind, core::ErrorKind::ClaimConflict);
  EXPECT_EQ(
      refusal.text,
      R"([{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW",)"
      R"("work_item_id":"01ARZ3NDEKTSV4RRFFQ69G5FAX","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAY",)"
      R"("agent_id":"agent \"a\"","branch_id":null,"status":"active","acquired_at":-5,"expires_at":null,)"
      R"("released_at":null,"revision":1},)"
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAZ","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW",)"
      R"("work_item_id":"01ARZ3NDEKTSV4RRFFQ69G5FAX","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAY",)"
      R"("agent_id":"agent \"a\"","branch_id":"01ARZ3NDEKTSV4RRFFQ69G5FB0","status":"active",)"
      R"("acquired_at":-5,"expires_at":90,"released_at":null,"revision":1}])");
  EXPECT_EQ(claims_conflict({}).text, "[]");
}

TEST(ClaimRecordText, StoredWorkstreamReadsFromEitherForm) {
  using core::workstream::Workstream;
  const char* array_form = R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","P","k","t",{"paused":null},2,["g"],[]])";
  auto read = core::codec::read_text<Workstream>(array_form);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->state, core::workstream::WorkstreamState::Paused);
  EXPECT_EQ(read->goal_keys, std::vector<std::string>{"g"});
  auto short_array = core::codec::read_text<Workstream>(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","P","k","t"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().kind, core::ErrorKind::Json);
}

}  // namespace
}  // namespace kiv::store::records

/*
 * Inserts one completed item and then appends work.completed events to it, checking after each
 * what the lookup makes of the newest one. The events pile up, so each append needs a higher
 * revision than the last to be the one that is read.
 */
#include "store/work_action/completion_receipt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/mutation/write_plan.hpp"
#include "core/testing/completion_records.hpp"
#include "core/work_action/work_action.hpp"
#include "store/projection/projected_query.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::work_action {
namespace {

class CompletionReceiptTest : public testing::ProjectStoreTest {
 protected:
  // The expected hash is computed from the projected record with the same codec and hash function
  // as the lookup, so the receipts built below match the item without a fixed value in the test.
  void SetUp() override {
    ProjectStoreTest::SetUp();
    raw_exec(
        testing::insert_work_item_sql(p_, tid("W1"), "W1", tid("SRC"),
                                      testing::work_item_payload(tid("W1"), "W1", tid("SRC"), "completed")));
    auto work = projection::find_projected_work_item(store_.connection, p_, "W1");
    ASSERT_TRUE(work) << work.error().display();
    auto hash = core::mutation::target_hash(core::codec::to_json(work->record));
    ASSERT_TRUE(hash);
    hash_ = *hash;
  }
  // Builds a receipt that matches the inserted item. The action can be varied while the rest stays
  // valid, which lets a test get past the matching stage and fail on the action alone.
  core::Json receipt(core::WorkAction action = core::WorkAction::Complete) {
    core::work_action::WorkActionBinding binding{.action = action,
                                                 .from = core::WorkStatus::InProgress,
                                                 .to = core::WorkStatus::Completed,
                                                 .completion = core::testing::valid_binding()};
    return core::Json{{"target_revision", 1},
                      {"source_id", tid("SRC")},
                      {"target_after_hash", hash_},
                      {"work_action", core::codec::to_json(binding)}};
  }
  // No branch_id is written, so the event belongs to the absent branch that latest asks for. The
  // payload is pasted between single quotes and must not contain one itself.
  void append(std::string_view tag, uint64_t revision, const core::Json& payload) {
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}','{}','work.completed','normal','s','{}',{},0)",
        tid(tag), p_, tid("W1"), core::json::compact(payload), revision));
  }
  core::Result<std::optional<core::completion::CompletionBinding>> latest() {
    return latest_completed_work_receipt(store_, p_, "W1", std::nullopt);
  }
  std::string hash_;
};

TEST_F(CompletionReceiptTest, ReceiptCountsOnlyWhileItDescribesTheProjection) {
  // The item is completed but has no event yet, which is a result of none and not an error.
  auto none = latest();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  append("E1", 5, receipt());
  auto found = latest();
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, core::testing::valid_binding());
  // Another branch has no receipt.
  auto branch = latest_completed_work_receipt(store_, p_, "W1", tid("B"));
  ASSERT_TRUE(branch);
  EXPECT_FALSE(*branch);

  // A newer receipt for an older revision of the item no longer counts.
  auto stale = receipt();
  // The item is at revision 1, so 0 no longer describes it. E1 still would, but it is not
  // consulted once E2 is newer.
  stale["target_revision"] = 0;
  append("E2", 6, stale);
  auto old = latest();
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);

  // Revision, source and hash all match here, so the lookup goes on to judge the action and fails
  // instead of returning none.
  auto wrong = receipt(core::WorkAction::Progress);
  append("E3", 7, wrong);
  auto refused = latest();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "invalid completed work receipt");

  auto bare = receipt();
  bare.erase("work_action");
  append("E4", 8, bare);
  auto unreadable = latest();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, core::ErrorKind::Json);
}

}  // namespace
}  // namespace kiv::store::work_action

#include "store/checkpoint/checkpoint_draft.hpp"

#include <gtest/gtest.h>

namespace kiv::store::checkpoint {
namespace {

TEST(CheckpointDraftTest, ReadsObjectAndFiveElementArrayForms) {
  const std::string hash(64, 'b');
  auto object = checkpoint_draft_from_value(core::Json{{"context_hash", hash},
                                                       {"digest", "d"},
                                                       {"next_action", "n"},
                                                       {"open_loops", core::Json::array()},
                                                       {"changed_entities", {"x"}},
                                                       {"later_key", 1}});
  ASSERT_TRUE(object) << object.error().display();
  auto array = checkpoint_draft_from_value(core::Json::array({hash, "d", "n", core::Json::array(), {"x"}}));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, *object);
  EXPECT_EQ(core::codec::to_json(*array).size(), 5u);

  for (const core::Json& bad :
       {core::Json::array({hash, "d", "n", core::Json::array()}), core::Json(nullptr), core::Json("draft")}) {
    auto r = checkpoint_draft_from_value(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().kind, core::ErrorKind::Json);
  }
}

TEST(CheckpointDraftTest, SecretsAreRefusedBeforeTheHashIsChecked) {
  CheckpointDraft d{.context_hash = "not a hash",
                    .digest = "d",
                    .next_action = "n",
                    .open_loops = {"token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"},
                    .changed_entities = {}};
  auto r = validate_checkpoint_draft(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::RuleViolation);
  d.open_loops = {};
  EXPECT_EQ(validate_checkpoint_draft(d).error().kind, core::ErrorKind::InvalidInput);
  d.context_hash = std::string(64, 'F');
  EXPECT_TRUE(validate_checkpoint_draft(d));
}

}  // namespace
}  // namespace kiv::store::checkpoint

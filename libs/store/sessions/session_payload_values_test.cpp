// The JSON forms the store writes into event payloads and proposal patches:
// the two session words, the work-action binding and the conversation binding.
#include "store/sessions/session_payload_values.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "core/work_action/work_action.hpp"

namespace kiv::store::sessions {
namespace {

// The words are spelled out here and not taken from the enum tables, so renaming one in KIV_ENUM
// fails this test; stored payloads hold the same words. Reading is case-sensitive: "Inherit" is
// rejected although "inherit" is a word.
TEST(SessionPayloadValues, WriteAndReadOnlyTheirWords) {
  EXPECT_EQ(core::codec::to_json(ResumeClaimMode::Inherit), "inherit");
  EXPECT_EQ(core::codec::to_json(ResumeClaimMode::Acquire), "acquire");
  EXPECT_EQ(core::codec::to_json(ResumeClaimMode::None), "none");
  EXPECT_EQ(core::codec::to_json(SessionEndOutcome::Ended), "ended");
  EXPECT_EQ(core::codec::to_json(SessionEndOutcome::Interrupted), "interrupted");
  EXPECT_EQ(core::codec::to_json(SessionEndOutcome::Incomplete), "incomplete");
  EXPECT_EQ(core::codec::read<SessionEndOutcome>(core::Json("interrupted")), SessionEndOutcome::Interrupted);
  EXPECT_FALSE(core::codec::read<ResumeClaimMode>(core::Json("Inherit")));
}

// Compares compact text, so both the order of members and the omission of unset ones are checked.
TEST(SessionPayloadValues, BindingsKeepTheirMembersInByteOrder) {
  core::work_action::WorkActionBinding binding{.action = core::WorkAction::Block,
                                               .from = core::WorkStatus::InProgress,
                                               .to = core::WorkStatus::Blocked};
  // The completion is not set and leaves no member behind, not even a null.
  EXPECT_EQ(core::json::compact(core::codec::to_json(binding)),
            R"({"action":"block","from":"in_progress","to":"blocked"})");
  binding.action = core::WorkAction::Complete;
  binding.to = core::WorkStatus::Completed;
  binding.completion = core::completion::CompletionBinding{.version = 1, .source_sha = "abc"};
  const core::Json with_completion = core::codec::to_json(binding);
  // Setting the completion adds a fourth member, which sorts between action and from.
  EXPECT_EQ(with_completion.size(), 4u);
  // Only the prefix is compared, so the position of completion is fixed here but its contents are
  // not.
  EXPECT_TRUE(core::json::compact(with_completion).starts_with(R"({"action":"complete","completion":{)"));

  EXPECT_EQ(core::json::compact(core::codec::to_json(core::session::McpSessionBinding{"claude", "conv-1"})),
            R"({"client":"claude","conversation":"conv-1"})");
}

}  // namespace
}  // namespace kiv::store::sessions

/*
 * Pins the JSON form of an application attempt: the exact text while it is open, then the resolved
 * form and its reading back into an equal value.
 */
#include "store/mutation/proposal_reads.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace kiv::store::mutation {
namespace {

// The ids differ in their last character, so two swapped members would change the expected text.
ApplyAttempt open_attempt() {
  ApplyAttempt a;
  a.event_id = "01ARZ3NDEKTSV4RRFFQ69G5FA1";
  a.proposal_id = "01ARZ3NDEKTSV4RRFFQ69G5FA2";
  a.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FA3";
  a.project_revision = 12;
  // Filled by position: id, fingerprint before, fingerprint after, size before, size after, target
  // hash. The distinct letters and the sizes 10 and 11 expose a swap.
  a.write_plan = {"01ARZ3NDEKTSV4RRFFQ69G5FA4",
                  "sha256:" + std::string(64, 'a'),
                  "sha256:" + std::string(64, 'b'),
                  10,
                  11,
                  std::string(64, 'c')};
  return a;
}

// The response form: every member written, the open attempt's resolution as null, the whole plan.
TEST(ApplyAttemptForm, OpenAndResolvedAttempts) {
  ApplyAttempt a = open_attempt();
  const std::string plan = R"({"after_fingerprint":"sha256:)" + std::string(64, 'b') +
                           R"(","after_size":11,"before_fingerprint":"sha256:)" + std::string(64, 'a') +
                           R"(","before_size":10,"id":"01ARZ3NDEKTSV4RRFFQ69G5FA4","target_after_hash":")" +
                           std::string(64, 'c') + R"("})";
  // Comparing whole text also catches a null member that is left out and a change in key order.
  EXPECT_EQ(
      core::json::compact(core::codec::to_json(a)),
      R"({"event_id":"01ARZ3NDEKTSV4RRFFQ69G5FA1","plan":)" + plan +
          R"(,"project_revision":12,"proposal_id":"01ARZ3NDEKTSV4RRFFQ69G5FA2","resolved_event_id":null,)"
          R"("source_id":"01ARZ3NDEKTSV4RRFFQ69G5FA3"})");

  a.resolved_by = "01ARZ3NDEKTSV4RRFFQ69G5FA5";
  const core::Json value = core::codec::to_json(a);
  EXPECT_EQ(value["resolved_event_id"], "01ARZ3NDEKTSV4RRFFQ69G5FA5");
  // Fails when a member is added to the layout or removed from it.
  EXPECT_EQ(value.size(), 6u);
  EXPECT_EQ(*core::codec::read<ApplyAttempt>(value), a);
}

}  // namespace
}  // namespace kiv::store::mutation

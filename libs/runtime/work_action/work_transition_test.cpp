#include "runtime/work_action/work_transition.hpp"

#include <gtest/gtest.h>

namespace kiv::runtime::work_action {
namespace {

// A completion needs its acceptance-to-evidence mapping; without one the
// transition is refused before the store is read.
TEST(WorkTransition, CompleteWithoutItsMappingIsRefusedBeforeTheStore) {
  store::opening::StoreHandle unopened;
  auto refused = transition_work(unopened, "/nonexistent",
                                 {.session_id = "S", .work = "W-1", .action = core::WorkAction::Complete});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::EvidenceMissing);
  EXPECT_EQ(refused.error().text, "complete requires an acceptance-to-evidence mapping");
}

}  // namespace
}  // namespace kiv::runtime::work_action

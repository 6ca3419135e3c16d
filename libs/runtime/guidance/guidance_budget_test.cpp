#include "runtime/guidance/guidance_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime::guidance {
namespace {

TEST(GuidanceBudget, TheCompactTextMayTakeExactly1024Bytes) {
  const size_t frame = core::codec::to_text(core::ActionGuidance{}).size();
  struct Case {
    size_t bytes;
    bool fits;
  };
  for (const Case& c : {Case{kGuidanceMaxBytes, true}, Case{kGuidanceMaxBytes + 1, false}}) {
    // A quote needs an escape, so it counts twice: the budget is on the written text.
    const std::string half((c.bytes - frame) / 2, '"');
    core::ActionGuidance guidance{half, std::string((c.bytes - frame) % 2, 'x'), "", ""};
    ASSERT_EQ(core::codec::to_text(guidance).size(), c.bytes);
    auto checked = check_guidance_budget(guidance);
    EXPECT_EQ(checked.has_value(), c.fits) << c.bytes;
    if (!c.fits) {
      EXPECT_EQ(checked.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().text, "action guidance exceeds its fixed byte budget");
    }
  }
}

}  // namespace
}  // namespace kiv::runtime::guidance

/*
 * Takes one context through three states: no flag, a flag that is still false, and the same flag
 * set to true.
 */
#include "workspace/exchange/cancel_flag.hpp"

#include <gtest/gtest.h>

#include "workspace/testing/temp_folder_test.hpp"
#include "workspace/testing/workspace_fixture.hpp"

namespace kiv::workspace::exchange {
namespace {

using CancelFlagTest = testing::TempFolderTest;

TEST_F(CancelFlagTest, StopsTheExchangeOnceSet) {
  auto machine = testing::make_machine(dir_.path(), "a", dir_.path() / "shared");
  auto owned = machine.open();
  auto* context = &owned;
  EXPECT_TRUE(check_cancel(*context));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  set_cancel_flag(*context, flag);
  EXPECT_TRUE(check_cancel(*context));
  // The test and the context share one atomic, so a store made here is seen by the next check
  // without installing the flag again.
  flag->store(true);
  auto cancelled = check_cancel(*context);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text,
            "workspace exchange cancelled: the session-start deadline elapsed before the store answered");
}

}  // namespace
}  // namespace kiv::workspace::exchange

// A test whose files live in a private temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include "platform/temp_dir.hpp"

namespace kiv::workspace::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-workspace-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }

  platform::PrivateTempDir dir_;
};

}  // namespace kiv::workspace::testing

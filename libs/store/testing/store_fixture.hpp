// A migrated project store in a private directory, with one project row, for
// tests of the openings and the write discipline.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/temp_dir.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::testing {

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Opens the store with open_for_write and fails the test otherwise.
  opening::StoreHandle open_write();
  // Inserts a project row at revision `revision` and returns its id.
  std::string add_project(std::string_view tag, uint64_t revision = 0);
  // Raw SQL on a fresh connection of the file (no lease), for fixtures and checks.
  void raw_exec(const std::string& sql);
  int64_t raw_int(const std::string& sql);

  platform::PrivateTempDir dir_;
  std::filesystem::path db_;
};

}  // namespace kiv::store::testing

// A migrated project store in a private directory, with one project row, for
// tests of the openings and the write discipline; and one with a little
// content for tests of the store's reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// StoreFileTest with project "P1" at revision 20, an active source "SRC" and
// an inactive one "OLD", the ready work item "W1" of SRC, the active session
// "S1" bound to W1, and the store opened for writing. Ids are id26("0" + tag).
class ProjectStoreTest : public StoreFileTest {
 protected:
  void SetUp() override;

  static std::string tid(std::string_view tag);

  std::string p_;
  opening::StoreHandle store_;
};

// The payloads of the events appended at `revision`.
std::vector<std::string> payloads_at_revision(sqlite::Connection& c, uint64_t revision);

}  // namespace kiv::store::testing

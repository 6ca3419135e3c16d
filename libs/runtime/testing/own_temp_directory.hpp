// Test fixture: this process's temporary directory (TMPDIR) pointed at a
// private folder of its own while the value lives, so that what a test plants
// there, and what a sweep removes, is the test's alone whatever runs beside
// it; and the folders a killed command of this program would leave there.
// Header only: the runtime's tests include it, the library never does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/temp_dir.hpp"
#include "platform/testing/temp_directory_at.hpp"
#include "platform/testing/temp_folders.hpp"

namespace kiv::runtime::testing {

class OwnTempDirectory {
 public:
  OwnTempDirectory() : dir_(made()), pointed_(dir_.path()) {}
  OwnTempDirectory(const OwnTempDirectory&) = delete;
  OwnTempDirectory& operator=(const OwnTempDirectory&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

  // A private folder "<prefix><pid>.XXXXXX" holding a state.db of `bytes`
  // bytes, as a command killed while it held one leaves it: made by the
  // program's own PrivateTempDir, its process gone (ended and reaped),
  // nobody holding its lock.
  std::filesystem::path abandoned(const std::string& prefix, size_t bytes) const {
    return platform::testing::abandon_private_folder(path(), prefix, {{"state.db", std::string(bytes, 'p')}})
        .path;
  }

 private:
  static platform::PrivateTempDir made() {
    auto made = platform::PrivateTempDir::create("kiv-own-temp-");
    EXPECT_TRUE(made) << made.error().display();
    return made ? std::move(*made) : platform::PrivateTempDir();
  }

  platform::PrivateTempDir dir_;  // first: outlives TMPDIR pointing at it
  platform::testing::TempDirectoryAt pointed_;
};

}  // namespace kiv::runtime::testing

// A scratch project directory for the onboarding tests, at its canonical path
// (the system's temporary folder may sit below a link), with file writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/temp_dir.hpp"

namespace kiv::runtime::testing {

class IntakeProject {
 public:
  IntakeProject() {
    auto made = platform::PrivateTempDir::create("kiv-intake-");
    EXPECT_TRUE(made) << made.error().text;
    if (made) dir_ = std::move(*made);
    root_ = std::filesystem::canonical(dir_.path());
  }
  const std::filesystem::path& root() const { return root_; }

  // Writes `bytes` to the relative path, creating its folders.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  std::string read(std::string_view relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

}  // namespace kiv::runtime::testing

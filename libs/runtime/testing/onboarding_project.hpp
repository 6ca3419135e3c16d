// A project directory for the onboarding tests: a private temporary folder
// holding a Markdown plan and a manifest file naming it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/temp_dir.hpp"

namespace kiv::runtime::testing {

inline constexpr std::string_view kPlanManifest =
    "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = \"PLAN.md\"\n"
    "adapter = \"markdown-heading-v1\"\n";

class OnboardingProject : public ::testing::Test {
 public:
  void SetUp() override {
    auto made = platform::PrivateTempDir::create("kiv-onboarding-");
    ASSERT_TRUE(made) << made.error().display();
    dir_ = std::move(*made);
    fresh_project("demo");
  }

  // A new project folder `name` beside the others, with the plan and the manifest file.
  void fresh_project(const std::string& name) {
    root_ = std::filesystem::canonical(dir_.path()) / name;
    std::filesystem::create_directory(root_);
    write("PLAN.md", "# Plan {#plan}\nShip it.\n");
    write("m.toml", std::string(kPlanManifest));
  }

  // Every entry under the root with its bytes (a link as its target), to see that nothing was written.
  std::map<std::string, std::string> entries() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string path = std::filesystem::relative(e.path(), root_).string();
      if (e.is_symlink())
        out[path] = "-> " + std::filesystem::read_symlink(e.path()).string();
      else
        out[path] = e.is_regular_file() ? read(path) : "/";
    }
    return out;
  }

  void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << text;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root_ / path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& path) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / path, ec));
  }

  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

}  // namespace kiv::runtime::testing

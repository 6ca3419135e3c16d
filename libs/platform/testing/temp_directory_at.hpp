// Test fixture: this process's temporary directory (TMPDIR, which its
// children inherit) pointed at a folder of the test's while the value lives,
// then put back as it was. Header only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kiv::platform::testing {

class TempDirectoryAt {
 public:
  explicit TempDirectoryAt(const std::filesystem::path& path) {
    if (const char* before = std::getenv("TMPDIR")) before_ = before;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~TempDirectoryAt() {
    if (before_)
      ::setenv("TMPDIR", before_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TempDirectoryAt(const TempDirectoryAt&) = delete;
  TempDirectoryAt& operator=(const TempDirectoryAt&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace kiv::platform::testing

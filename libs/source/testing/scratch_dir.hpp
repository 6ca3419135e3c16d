// A private scratch folder for the source library's tests, at its canonical
// path (the system's temporary folder may sit below a link), with helpers that
// write files into it.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/temp_dir.hpp"

namespace kiv::source::testing {

class ScratchDir {
 public:
  ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the relative path, creating its folders.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const;

 private:
  platform::PrivateTempDir dir_;
  std::filesystem::path path_;
};

}  // namespace kiv::source::testing

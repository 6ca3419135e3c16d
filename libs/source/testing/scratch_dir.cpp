/*
 * Creates a temporary folder, aborting on failure, and writes files below its canonical path.
 */
#include "source/testing/scratch_dir.hpp"

#include <cstdlib>
#include <fstream>

namespace kiv::source::testing {

ScratchDir::ScratchDir() {
  auto dir = platform::PrivateTempDir::create("kiv-source-");
  if (!dir) std::abort();
  dir_ = std::move(*dir);
  path_ = std::filesystem::canonical(dir_.path());
}

std::filesystem::path ScratchDir::write(std::string_view relative, std::string_view bytes) const {
  const std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  // The unnamed stream closes at the end of this statement, so the bytes are flushed before the
  // path is returned.
  std::ofstream(target, std::ios::binary) << bytes;
  return target;
}

}  // namespace kiv::source::testing

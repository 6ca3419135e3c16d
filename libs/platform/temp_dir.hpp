// A private temporary directory (mode 0700), removed with its content when the
// owner goes away. Store snapshots are copied into one, so no other local user
// can read them.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::platform {

class PrivateTempDir {
 public:
  // Creates "<system temp dir>/<prefix>XXXXXX" with mkdtemp.
  static core::Result<PrivateTempDir> create(std::string_view prefix);

  PrivateTempDir() = default;
  ~PrivateTempDir();
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the directory now; errors are ignored (nothing more can be done).
  void remove() noexcept;

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kiv::platform

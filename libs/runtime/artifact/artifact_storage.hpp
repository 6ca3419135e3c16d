// The project's managed artifact storage, `.kiv/artifacts`: real directories
// only, opened without following links from the exactly opened project root,
// and new files in it that never replace one and vanish again unless kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::runtime::artifact {

// `.kiv/artifacts` below the canonical project root, each level created where
// missing; RuleViolation "artifact storage must use real directories" when one
// is a link or not a directory.
core::Result<platform::UniqueFd> open_artifact_directory(const std::filesystem::path& project_root);

// A file created new in the storage directory. Dropped without keep(), it is
// closed and removed again (a failed removal is ignored: at worst an orphan
// file no row names).
class ArtifactFile {
 public:
  ArtifactFile(const platform::UniqueFd& directory, std::string name, platform::UniqueFd file);
  ArtifactFile(ArtifactFile&&) noexcept;
  ArtifactFile& operator=(ArtifactFile&&) = delete;
  ArtifactFile(const ArtifactFile&) = delete;
  ~ArtifactFile();

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  int directory_;
  std::string name_;
  platform::UniqueFd file_;
  bool kept_ = false;
};

// The new file `name` in `directory`, failing when anything of that name is there.
core::Result<ArtifactFile> create_artifact_file(const platform::UniqueFd& directory, std::string_view name);

}  // namespace kiv::runtime::artifact

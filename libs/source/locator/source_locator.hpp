// Where a registered source lives: a file of the project (by its canonical
// path, inside an authorized root) or a file at a revision of the project's
// Git repository. The locator text is the key the store registers a source
// under: a file URL, or "git://<rev>:<path>".
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "core/errors.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::locator {

struct FileLocator {
  std::filesystem::path path;  // canonical, inside an authorized root
  bool operator==(const FileLocator&) const = default;
};

struct GitLocator {
  std::string rev;   // as written: a branch, tag, commit id or revision expression
  std::string path;  // relative to the project root, as written
  bool operator==(const GitLocator&) const = default;
};

using SourceLocator = std::variant<FileLocator, GitLocator>;

// The locator of one manifest entry: its `path` when it has one, else its
// `locator` text (file:// or git://).
core::Result<SourceLocator> parse_locator(const std::filesystem::path& project_root,
                                          const manifest::ProjectConfig& config,
                                          const manifest::SourceSpec& spec);

// A file path resolved against the root, canonicalised and checked against the
// authorized roots by whole path components. Errors: RuleViolation "source path
// contains parent traversal", SourceUnavailable (cannot canonicalise),
// RuleViolation "source is outside authorized roots".
core::Result<FileLocator> resolve_file_path(const std::filesystem::path& project_root,
                                            const manifest::ProjectConfig& config,
                                            const std::filesystem::path& path);

// The canonical locator text: the file URL, or "git://<rev>:<path>" with "."
// components and repeated separators dropped.
core::Result<std::string> check_source_location(const SourceLocator& locator);

}  // namespace kiv::source::locator

// Listing a registered folder of decision documents, on disk or inside a Git
// tree, and naming each document's location: the resolve-locations slot of
// "markdown-directory-v1". Each listed document is read and parsed on its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "source/locator/git.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::decisions {

// Documents plus folders still waiting to be read (on disk), or documents (in Git), at most.
inline constexpr uint64_t kDecisionFolderLimit = 4096;

// A Markdown file of a decisions folder that records no decision: the folder's README or index, or a
// template that new records copy ("template.md", "adr-template-minimal.md", "0000-template.md"). A numbered
// record stays one ("0005-template-engine.md"). Compared by the file name, ASCII case ignored.
bool is_folder_companion(std::string_view file_name);

// The documents of the folder, sorted by location key (bytes; a prefix first).
// On disk: regular entries named *.md or *.markdown (any ASCII case) that are
// no folder companion; hidden entries and links skipped; subfolders entered
// unless `recursive` is false.
// In Git: the revision resolved once to a commit, blobs of mode 100644/100755
// only, four git calls however large the tree.
core::Result<std::vector<locator::SourceLocator>> list_decision_files(const std::filesystem::path& root,
                                                                      const manifest::Manifest& manifest,
                                                                      const manifest::SourceSpec& spec);
core::Result<std::vector<locator::SourceLocator>> list_decision_files(const std::filesystem::path& root,
                                                                      const manifest::Manifest& manifest,
                                                                      const manifest::SourceSpec& spec,
                                                                      const locator::GitOptions& git);

// The locator text of one document: a Git document carries the revision as
// the manifest registers it (not the resolved commit), so the text stays the
// same while the branch moves.
core::Result<std::string> resolve_directory_source(const std::filesystem::path& root,
                                                   const manifest::Manifest& manifest,
                                                   const manifest::SourceSpec& spec,
                                                   const locator::SourceLocator& location);

// Each location with its locator text: resolve_directory_source for the
// directory adapter, the location's own text for every other adapter.
core::Result<std::vector<std::pair<locator::SourceLocator, std::string>>> directory_source_mapping(
    std::vector<locator::SourceLocator> locations, const std::filesystem::path& root,
    const manifest::Manifest& manifest, const manifest::SourceSpec& spec);

}  // namespace kiv::source::decisions

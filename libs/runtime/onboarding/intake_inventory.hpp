// The intake inventory: which files a project directory holds, how large they
// are and, for the text formats that can become sources, the SHA-256 of their
// bytes. With the Git facts it is sealed by one fingerprint, by which a later
// run proves that a reviewed intake draft still describes the same directory.
// Nothing here writes a file, opens the store or takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/secrets/sensitive_category.hpp"
#include "source/locator/snapshot.hpp"

namespace kiv::runtime::onboarding {

// The deepest directory level that is listed (the root is level 0).
inline constexpr int kMaxIntakeDepth = 12;
inline constexpr size_t kMaxIntakeFiles = 20000;
// The largest file hashed, and the read cap it is hashed under.
inline constexpr uint64_t kMaxHashedFileBytes = 4194304;

// One inventoried file.
struct FileFact {
  std::string path;  // relative to the root, components joined by "/"
  uint64_t bytes = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits; hashed files only
  bool operator==(const FileFact&) const = default;
};

// A file the walk would hash whose content the secret screen refused: where
// its first finding starts and what it is. The file is listed by its size
// only; no digest of it is kept, and nothing of its text.
struct ContentFinding {
  std::string path;  // as in its FileFact
  std::optional<uint64_t> line;
  std::optional<uint64_t> column;
  core::secrets::SensitiveCategory category{};
  bool operator==(const ContentFinding&) const = default;
};

// What the walk saw: the files, and the hashed files the screen refused.
struct IntakeInventory {
  std::vector<FileFact> files;
  std::vector<ContentFinding> findings;
};

// Whether the walk passes over an entry of this name, file or directory.
bool is_skipped_intake_name(std::string_view name);

// Appends the files below `directory` (the root or a folder under it, at
// `level`) to `inventory` in walk order, reading through the walk's one
// `reader` of the root: entries by the bytes of their
// names, depth first, links neither listed nor followed, skipped names left
// out. Files with a hashed extension of at most 4 MiB are read through the
// screening content reader; one whose content the screen refuses is listed
// without a digest and noted among the findings, so a project with a secret
// in some file can still be previewed. Errors: InvalidInput "intake directory
// depth exceeds 12; use an explicit manifest", InvalidInput "intake exceeds
// 20000 files; use an explicit source manifest", Io for a listing or metadata
// failure, and the content reader's other errors.
core::Status walk_project_files(const std::filesystem::path& root, const std::filesystem::path& directory,
                                int level, IntakeInventory& inventory,
                                source::locator::SnapshotReader& reader);

// The walk of the whole canonical root from level 0.
core::Result<IntakeInventory> collect_file_inventory(const std::filesystem::path& root);

// 64 lower-case hex digits of the SHA-256 of the compact array [files, git]:
// FileFact members in declared order (an absent digest as null), git as a value.
std::string inventory_fingerprint(const std::vector<FileFact>& files, const core::Json& git);

}  // namespace kiv::runtime::onboarding

namespace kiv::core::codec {
KIV_RECORD(runtime::onboarding::FileFact);
}  // namespace kiv::core::codec

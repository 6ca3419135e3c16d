// File inventories: a fingerprinted list of the files under chosen include
// paths of the project, less those matching exclude globs, sealed by a digest.
// A baseline taken once and an inventory taken now tell which files were
// added, went missing or changed. The walk never follows a link (it refuses
// any it meets) and is bounded: 20000 files and 1 GiB hashed per inventory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/glob.hpp"

namespace kiv::source::inventory {

inline constexpr uint32_t kInventorySchemaVersion = 1;
inline constexpr size_t kMaxIncludes = 64;
inline constexpr size_t kMaxExcludes = 64;
inline constexpr size_t kMaxGlobBytes = 256;
inline constexpr uint64_t kMaxFiles = 20000;
inline constexpr uint64_t kMaxHashedBytes = 1073741824;
inline constexpr size_t kMaxListedChanges = 12;

struct FileInventory {
  uint32_t schema_version = kInventorySchemaVersion;
  std::vector<std::string> includes;         // normalised, ascending, unique
  std::vector<std::string> exclude_globs;    // as given, ascending, unique
  std::map<std::string, std::string> files;  // "/"-separated project path -> fingerprint
  std::string digest;
  bool operator==(const FileInventory&) const = default;
};

enum class ChangeKind : uint8_t { Added, Missing, Changed };

struct FileInventoryChange {
  std::string path;  // cut to 157 characters and "..." past 160
  ChangeKind kind = ChangeKind::Changed;
  bool operator==(const FileInventoryChange&) const = default;
};

struct FileInventoryDiff {
  bool fresh = true;
  uint64_t total_changes = 0;
  std::vector<FileInventoryChange> changes;  // the first 12 in path order
  uint64_t omitted_changes = 0;
  bool operator==(const FileInventoryDiff&) const = default;
};

// The compiled exclude globs.
using ExcludeSet = std::vector<core::glob::Pattern>;

// An include path as "/"-joined names: "ledger/" and "ledger/./x" normalise,
// "./ledger", "/abs" and "a/../b" are refused.
core::Result<std::string> parse_inventory_path(std::string_view path);
// One exclude glob, checked and compiled in the inventory's glob dialect.
core::Result<core::glob::Pattern> compile_glob(std::string_view glob);
bool matches_globs(const ExcludeSet& excludes, std::string_view path);

core::Result<FileInventory> build_inventory(const std::filesystem::path& project_root,
                                            const std::vector<std::string>& includes,
                                            const std::vector<std::string>& exclude_globs);
// "sha256:" and the SHA-256 of the compact JSON text [schema_version,includes,exclude_globs,files].
std::string inventory_digest(const FileInventory& inventory);
// SourceConflict "file inventory has an unsupported schema or invalid digest".
core::Status verify_inventory(const FileInventory& inventory);
core::Result<FileInventoryDiff> diff_inventories(const FileInventory& baseline, const FileInventory& current);

}  // namespace kiv::source::inventory

namespace kiv::core::codec {
KIV_ENUM(source::inventory::ChangeKind, "added", "missing", "changed");
KIV_RECORD(source::inventory::FileInventory);
KIV_RECORD(source::inventory::FileInventoryChange);
KIV_RECORD(source::inventory::FileInventoryDiff);
}  // namespace kiv::core::codec

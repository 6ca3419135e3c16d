// The durable side of a source relocation: its directory
// `.kiv/mutations/source-relocate-<digits>/` with the receipt of the accepted
// plan, the project-wide pending marker that keeps every other relocation,
// configuration and source refresh out while it exists, and the run that
// carries the plan out. Each run first works out from the manifest, the two
// files and the store which steps are done already, so an interrupted
// relocation can be finished by running it again, and one whose surroundings
// changed stops with its receipt kept for inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_lock.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::relocation {

inline constexpr uint64_t kRelocationFileCap = 4194304;

// `.kiv/mutations/source-relocate-<digits>` under the root, the digits in the
// fingerprint's own letter case. InvalidInput "relocation requires its SHA256
// preview fingerprint" without the "sha256:" prefix, "invalid relocation
// fingerprint" unless 64 hex digits follow it. Creates nothing.
core::Result<std::filesystem::path> relocation_directory(const std::filesystem::path& root,
                                                         std::string_view fingerprint);

// Whether that relocation's directory holds a receipt (an entry of its name).
core::Result<bool> has_relocation_receipt(const std::filesystem::path& root, std::string_view fingerprint);

// The receipt of that relocation; SourceConflict "relocation receipt belongs
// to another project or request" unless its plan names this root and fingerprint.
core::Result<core::Json> read_relocation_receipt(const std::filesystem::path& root,
                                                 std::string_view fingerprint);

// The source as the plan found it; Json when the plan holds none.
core::Result<store::sources::Source> planned_source(const core::Json& plan);

// The pending marker's text, nullopt when there is none.
core::Result<std::optional<std::string>> read_relocation_marker(const std::filesystem::path& root);

// A run of the receipt's plan: the receipt as last written, and how the run
// ended. A run that stopped has recorded its error in the receipt's `error`.
struct RelocationRun {
  core::Json receipt;
  core::Status completion;
};

// The first (pending) receipt of `plan`, published with the relocation
// directory, and the pending marker raised; the caller holds the source lock.
// SourceConflict "another relocation is pending" when a marker is there.
core::Result<core::Json> begin_relocation(const std::filesystem::path& root, const std::string& fingerprint,
                                          const core::Json& plan);

// Carries the receipt's plan out under the caller's source lock, writing the
// receipt after every stage; a stop records its error in the receipt first.
// An error here is one that left the receipt unwritten.
core::Result<RelocationRun> apply_relocation(const std::filesystem::path& root,
                                             const std::string& fingerprint, core::Json receipt,
                                             store::opening::StoreHandle& store,
                                             const store::sources::SourceLockGuard& lock);

}  // namespace kiv::runtime::relocation

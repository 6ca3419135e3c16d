// The durable side of a source relocation: its directory
// `.kiv/mutations/source-relocate-<digits>/` with the receipt of the accepted
// plan, the project-wide pending marker that keeps every other relocation,
// configuration and source refresh out while it exists, and the run that
// carries the plan out. Each run first works out from the manifest, the two
// files and the store which steps are done already, so an interrupted
// relocation can be finished by running it again, and one whose surroundings
// changed stops with its receipt kept for inspection.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_lock.hpp"

namespace kiv::cli::relocation {

using runtime::source_maintenance::RelocateArgs;
using runtime::source_maintenance::RelocateRecoverArgs;
using runtime::source_maintenance::RelocateStatusArgs;

inline constexpr uint64_t kRelocationFileCap = 4194304;

// `.kiv/mutations/source-relocate-<digits>` under the root, the digits in the
// fingerprint's own letter case. InvalidInput "relocation requires its SHA256
// preview fingerprint" without the "sha256:" prefix, "invalid relocation
// fingerprint" unless 64 hex digits follow it. Creates nothing.
core::Result<std::filesystem::path> relocation_directory(const std::filesystem::path& root,
                                                         std::string_view fingerprint);

// The receipt of that relocation; SourceConflict "relocation receipt belongs
// to another project or request" unless its plan names this root and fingerprint.
core::Result<core::Json> read_relocation_receipt(const std::filesystem::path& root,
                                                 std::string_view fingerprint);

// Carries the receipt's plan out under the caller's source lock, writing the
// receipt after every stage and printing it at the end; a stop records its
// error in the receipt first.
core::Status apply_relocation(Frame& frame, const std::filesystem::path& root, const std::string& fingerprint,
                              core::Json receipt, store::opening::StoreHandle& store,
                              const store::sources::SourceLockGuard& lock);

// The three commands; each prints JSON whatever --json says.
core::Status run_relocate(Frame& frame, const RelocateArgs& args);
core::Status run_relocate_status(Frame& frame, const RelocateStatusArgs& args);
core::Status run_relocate_recover(Frame& frame, const RelocateRecoverArgs& args);

}  // namespace kiv::cli::relocation

// Taking the runtime lease and guarding against an offline restore.
//
// Two files beside the store keep ordinary use apart from an offline restore:
// "<db>-runtime.lock", locked shared by every opening and exclusively by a
// restore, and "<db>-restore.pending", whose mere existence refuses every
// opening. Locks never wait: meeting the other kind of holder fails at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "platform/files.hpp"
#include "store/opening/runtime_lease.hpp"

namespace kiv::store::opening {

inline constexpr std::string_view kRuntimeLeaseSuffix = "-runtime.lock";
inline constexpr std::string_view kRestorePendingSuffix = "-restore.pending";

inline constexpr std::string_view kRuntimeInUseMessage =
    "runtime is in use or an offline restore is active; close KIV clients and retry";

// The database path's text with `suffix` appended: same directory, longer name.
std::filesystem::path database_sidecar_path(const std::filesystem::path& database, std::string_view suffix);

// Whether a failed lookup (errno `err`) of the store path means that no store
// can be reached there: nothing there, a non-directory or a link loop on the
// way, no permission to search a folder, a name too long.
bool database_path_unreachable(int err);

// lstat kind of a companion file. Failures that mean no file can be there for
// us (nothing there, a non-directory or a link loop on the way, no search
// permission) read as absent: the store file beside it cannot be opened then
// either, and its opening reports that. Other failures are Io.
core::Result<std::optional<platform::FileKind>> companion_kind(const std::filesystem::path& path);

// The store file the lease belongs to: `database` with its links resolved.
std::filesystem::path lease_owner_path(const std::filesystem::path& database);

std::filesystem::path restore_marker_path(const std::filesystem::path& database);

// Whether the restore marker exists, whatever kind of file it is (links not followed).
core::Result<bool> restore_pending_exists(const std::filesystem::path& database);

// Opens and locks the lease file. In read mode a missing lease file gives no
// lease; in write mode the file is created when missing (never truncated).
core::Result<std::optional<RuntimeLease>> acquire_runtime_lease(const std::filesystem::path& database,
                                                                bool write_mode, bool exclusive);

// Storage kRuntimeInUseMessage while a restore or recovery holds the lease
// exclusively; nothing is held afterwards.
core::Status refuse_while_lease_held_exclusively(const std::filesystem::path& database);

// The check every opening makes: no pending restore before or after taking
// the shared lease (a pending restore that holds the lease, one running, is
// the busy answer). Returns the lease to keep for the opening's lifetime.
core::Result<std::optional<RuntimeLease>> check_runtime_restore(const std::filesystem::path& database,
                                                                bool write_mode);

// check_runtime_restore for a read that holds the store for its whole life:
// the lease file is created when missing, as a writer's is, so that a restore
// beginning later cannot miss the read; only where this process cannot write
// the store's folder (a read-only mount, where no restore can run either)
// does a missing lease file give no lease.
core::Result<std::optional<RuntimeLease>> check_runtime_restore_for_held_read(
    const std::filesystem::path& database);

// The exclusive lease of an offline restore or recovery. Ignores the marker.
core::Result<RuntimeLease> probe_runtime_lease(const std::filesystem::path& database);

// Succeeds when `lease` was taken for `database`, comparing the paths component
// by component ("/" and "\" both separate, empty and "." components ignored,
// a drive letter compared without regard to case).
core::Status same_database_path(const RuntimeLease& lease, const std::filesystem::path& database);

}  // namespace kiv::store::opening

// The one opening of a project for a write that both programs make: the
// store opened for writing on the database each program located its own way,
// the project of the root found there, and, for a write held to a revision,
// the sources refreshed between two checks of that revision. Each program
// keeps the checks it makes before the opening (where its store may be, and
// their texts); what it opened is the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime {

inline constexpr std::string_view kWriteRefreshIncomplete =
    "source refresh is incomplete; inspect kiv source reindex";

// Whose words a stale revision is refused in. A checkpoint's name the project
// revision it expects (not a session's revision), on every road that saves one.
enum class WritePurpose { Write, Checkpoint };

// A write refused because its refresh, which moved the project, left the
// projection incomplete, naming `revision` instead as the one its retry
// expects: a caller that writes again before it answers (a receipt) moves the
// project past what the refresh left. Any other error as it is.
core::Error with_retry_revision(core::Error refused, uint64_t revision);

struct OpenedWrite {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;  // after the refresh, at the expected revision
};

// The store at `database` opened for writing (an intact store of an older
// schema brought up to date first, on every road of both programs), joined
// to `identified`, the identified write it is opened for, when given: the
// opening of a write whose handler finds its project itself. Every write
// opens here, and sweeps what killed commands left (leftover_sweep.hpp).
core::Result<store::opening::StoreHandle> open_write_store(
    const std::filesystem::path& database, const store::opening::McpOperationContext* identified = nullptr);

// A write's first step where its checks read the store before its own
// opening: an intact store of an older schema at `database` brought up to
// date as open_write_store brings it (the upgrade's failure returned), so that
// those reads find it current. Any other file, or none, is left as it is for
// the openings that follow to report.
core::Status upgrade_store_for_write(const std::filesystem::path& database);

// The store at `database` opened for writing and the project of `root`, held
// to `expected_revision`, every source refreshed (what the refresh committed
// stays), and held to it again: a refresh that indexed changed sources moves
// the revision, and the caller must read again and retry with the new one.
// RevisionConflict (its checkpoint form for a checkpoint) when the revision is
// another; SourceStale kWriteRefreshIncomplete when the projection is not
// complete, carrying the refresh's issues (`source_issues`) on every road.
// The events of the refresh and of the writes on the store carry
// `identified`, the identified write the store is opened for, when given.
// Without an expected revision (a write whose own transaction checks it, or
// that takes none), only the refresh and its completeness are checked.
core::Result<OpenedWrite> open_write(const std::filesystem::path& root, const std::filesystem::path& database,
                                     std::optional<uint64_t> expected_revision,
                                     WritePurpose purpose = WritePurpose::Write,
                                     const store::opening::McpOperationContext* identified = nullptr);

// The store at `database` opened for writing and the project of `root` as
// recorded: nothing refreshed and no revision checked, since the write's own
// transaction checks it, so the write works while the sources are stale.
core::Result<OpenedWrite> open_recorded_write(
    const std::filesystem::path& root, const std::filesystem::path& database,
    const store::opening::McpOperationContext* identified = nullptr);

// The branch a write records: the one `selector` names (an id or a name; "main"
// is the main line, none), else the project's current branch.
core::Result<std::optional<std::string>> select_branch(OpenedWrite& write,
                                                       const std::optional<std::string>& selector);

}  // namespace kiv::runtime

// The openings of a project's store for a read, which both programs make on
// the database each located its own way: neither opens a store itself. Each
// program keeps its checks before the opening (where its store may be, and
// their texts) and picks the opening its road needs; what it opened is the
// same. A read of verified or refreshed sources opens through
// source::snapshot instead, and a write through opened_write.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime {

// How a read holds the store it opens.
enum class ReadHold : uint8_t {
  // A reading connection: each statement sees what was committed when it ran.
  // The file must exist and be current; the lease is shared when its file exists.
  Plain,
  // One read transaction held in place for the handle's life: every statement
  // sees one committed state while writers go on, and the runtime lease is
  // held as long (an offline restore is refused meanwhile). An older schema,
  // a rollback journal beside the store or a store not owned are refused.
  Held,
  // Held, but a store that cannot be held as it stands and that this process
  // may write is first brought up to date (as open_indexing_store brings it);
  // one it may only read is refused as the held read refuses it.
  HeldUpToDate,
};

// The store at `database` opened for reading as `hold` says, nothing refreshed.
core::Result<store::opening::StoreHandle> open_read_store(const std::filesystem::path& database,
                                                          ReadHold hold);

// The store at `database` opened for an index of the sources: made when
// missing and brought to the current schema. Like every opening that writes
// the store, it sweeps what killed commands left (leftover_sweep.hpp).
core::Result<store::opening::StoreHandle> open_indexing_store(const std::filesystem::path& database);

// For a check of which project a store holds, and for nothing else: opened as
// a plain read, but an intact store of an older schema that this program
// upgrades is opened too, as it stands (never upgraded). Only its project rows
// may be read.
core::Result<store::opening::StoreHandle> open_project_rows_store(const std::filesystem::path& database);

// A read of what the store records: the store and the project of the root.
struct RecordedRead {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;
};

// The store at `database` opened as `hold` says and the project of `root`
// found there (the moved-folder and copy refusals included), nothing refreshed.
core::Result<RecordedRead> open_recorded_read(const std::filesystem::path& root,
                                              const std::filesystem::path& database, ReadHold hold);

// A read after a refresh that may leave the projection incomplete.
struct RefreshedRead {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;  // after the refresh: its revision includes what it committed
  core::records::ProjectionSummary summary;
};

// The manifest of `root` loaded, the store at `database` opened for an index
// (open_indexing_store) and every source refreshed; an incomplete projection
// is kept in the summary, not refused.
core::Result<RefreshedRead> open_refreshed_read(const std::filesystem::path& root,
                                                const std::filesystem::path& database);

// RevisionConflict when the project's revision, read again on `store`, is no
// longer `project`'s. On a held read it proves that an answer came from the
// one state it was opened at; writes by other processes after the read began
// are, by design, not seen.
core::Status require_revision_unchanged(store::opening::StoreHandle& store,
                                        const store::sources::ProjectRecord& project);

}  // namespace kiv::runtime

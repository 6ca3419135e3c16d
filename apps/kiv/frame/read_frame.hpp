// The frame around a command that reads a project: the ways of opening it
// (refreshed, as a private snapshot, read-only on the current schema, and
// for a write as recorded or refreshed), the re-check that the project did not move while
// the handler worked, the check that a refresh completed, the JSON headers
// that read outputs start from, the screening of free text for display, the
// bound on content reads and the printing of a result.
//
// Every opening resolves `--project` through resolve_project_root in read
// mode, so none of them ever creates `.kiv`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/opened_write.hpp"
#include "runtime/read_limit.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::frame {

// The largest content a command reads whole.
using runtime::check_read_limit;
using runtime::kMaxReadLimit;

inline constexpr std::string_view kMissingDatabase = "KIV database; initialize this project first";
inline constexpr std::string_view kMissingDatabaseForSnapshot = "KIV database; initialize first";
using runtime::kRefreshIncomplete;
using runtime::kWriteRefreshIncomplete;

// The opened project of one command, owned by its handler; the store closes
// when the read goes.
struct ProjectRead {
  std::filesystem::path root;             // canonical project root
  store::sources::ProjectRecord project;  // as read at open: its revision is the revision at open
  // The database, or for a snapshot read one read transaction held on it.
  store::opening::StoreHandle store;
  bool source_refresh_performed = false;
  // The refresh's outcome, or for a cached snapshot the recorded source state;
  // only refreshed and snapshot reads keep one.
  std::optional<core::records::ProjectionSummary> source_refresh;
  std::optional<core::Json> snapshot;  // the snapshot metadata, only on snapshot reads
  bool read_only = false;              // a cached snapshot: no refresh, the last recorded state
};

// The `--project` path made canonical (links and relative parts resolved); Io
// when it cannot be.
core::Result<std::filesystem::path> canonical_project_root(std::string_view project);

// The manifest loaded, the database opened for migration and every source
// refreshed; an incomplete projection is kept in the summary, not refused.
core::Result<ProjectRead> open_refreshed_read(std::string_view project);

// A read snapshot of the database (one read transaction held for the read's
// life, nothing copied): cached, of the recorded state without touching a
// source (never migrating: an older schema is refused); otherwise of sources
// proven current without a write where they are, else refreshed first and
// read under the source lock that refresh held. `before_copy` runs on the
// live store after a refresh, which it then always makes (never for a cached
// read).
core::Result<ProjectRead> open_snapshot_read(std::string_view project, bool cached,
                                             const source::snapshot::BeforeCopy& before_copy = {});

// The database read in place (one read transaction held for the read's
// life); it must exist and be on the current schema.
core::Result<ProjectRead> open_current_read(std::string_view project);

// The database read in place, nothing refreshed: every statement of the read
// sees one committed state, whatever other processes write meanwhile, and a
// store that may only be read is read. A store on an older schema that can
// be written is brought up to date first.
core::Result<ProjectRead> open_held_read(std::string_view project);

// open_snapshot_read with its sources brought up to date, refused SourceStale
// kRefreshIncomplete when the projection is incomplete; the summary is not kept.
core::Result<ProjectRead> open_refreshed_snapshot(std::string_view project);

// The read a compile works on: open_snapshot_read with its sources brought up
// to date. Where the store may only be read and a source changed since it last
// recorded them, the read of the last recorded state instead: nothing can
// record the change, and the compile over that read reports it as a source
// issue of the context it still prints.
core::Result<ProjectRead> open_context_read(std::string_view project);

// How a write opening names a database that is not there: by its path, as
// the store does, or with kMissingDatabase, the remedy the session and claim
// commands name.
enum class MissingDatabase : uint8_t { AtPath, InitializeFirst };

// Every write of the command line opens its project through one of the two
// below, the runtime's write openings that the tools use too: an intact store
// of an older schema is upgraded first, and a refresh that leaves the
// projection incomplete is refused with its source issues.

// The database opened for writing and the project of the root; nothing
// refreshed (runtime::open_recorded_write).
core::Result<ProjectRead> open_project_write(std::string_view project,
                                             MissingDatabase missing = MissingDatabase::AtPath);

// The database opened for writing at `expected_revision` (when given),
// refreshed, and checked again (runtime::open_write): a refresh that indexed
// changed sources moves the revision, and the caller must read again and
// retry with the new one. The summary is not kept.
core::Result<ProjectRead> open_refreshed_write(std::string_view project,
                                               std::optional<uint64_t> expected_revision,
                                               runtime::WritePurpose purpose = runtime::WritePurpose::Write,
                                               MissingDatabase missing = MissingDatabase::AtPath);

// RevisionConflict when the project's revision, read again through the read's
// store, is no longer the revision at open. A read's store is one held read,
// so there the check proves the answer came from one state; writes by other
// processes after the read began are, by design, not seen.
core::Status verify_snapshot_revision(ProjectRead& read);

// InvalidInput "--source-sha requires a full source SHA" unless the SHA, when
// given, is 40 or 64 hexadecimal digits; commands check it before opening.
core::Status check_source_sha(const std::optional<std::string>& source_sha);

// The branch a read evaluates: the selector resolved in the read's store
// ("main" is the main line, none), or without one the project's current branch.
core::Result<std::optional<std::string>> select_branch(ProjectRead& read,
                                                       const std::optional<std::string>& selector);

// The read as a shared handler takes it; its projection is complete unless
// the refresh behind it said otherwise.
runtime::OpenedRead opened_read(ProjectRead& read);

// SourceStale kRefreshIncomplete when the read's projection is not complete.
core::Status require_source_refresh(const ProjectRead& read);

// {freshness_basis, ok, project_revision, source_refresh_performed}, with the
// revision the caller reports (after its own write, if it wrote).
core::Json read_envelope_json(const ProjectRead& read, uint64_t project_revision);

// {freshness_basis, ok, project_revision, read_only, snapshot (only when the
// read has one), source_issues, source_refresh_performed, source_warnings}.
core::Json read_metadata_json(const ProjectRead& read);

// The display excerpt of a free text (240 characters), or
// "[sensitive content withheld]" when it holds a secret.
std::string screen_display_text(std::string_view text);

// With `json`, `value` as pretty JSON and a newline; otherwise `text` and a
// newline. A value that cannot be written as JSON prints nothing and fails Json.
core::Status emit_output(Output& out, const core::Json& value, std::string_view text, bool json);

// A text of whole lines less its last line end, which emit_output puts back.
std::string_view without_final_newline(std::string_view text);

}  // namespace kiv::cli::frame

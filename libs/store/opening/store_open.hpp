// Every way of opening a project store: on its file for writing, reading or
// migration, as a read in place (one read transaction held for the handle's
// life), and as a private in-memory copy for the callers that write into
// their snapshot, plus the blank in-memory store and the export of an
// in-memory store to a new file.
//
// Only open_for_migration, open_for_write and the in-memory operations ever
// create or change a schema: a write opening brings an intact store of an
// older schema up to date, as a refreshing read does; every other opening
// refuses a store that is not exactly current (an intact older one with
// older_schema_error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/publish.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/runtime_lease.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::store::opening {

// The size limit of a private in-memory copy, which every caller of a copy
// passes: half the memory the machine has available when asked
// (kUnknownMemoryCopyLimit when that is unknown). Reads in place take no copy
// and have no limit.
uint64_t memory_copy_limit();
inline constexpr uint64_t kUnknownMemoryCopyLimit = 268435456;

// Storage "store of <bytes> bytes does not fit in memory: ..." for a copy of
// `store_bytes` that the `limit` refuses, naming the road that works instead.
core::Error too_large_for_memory(uint64_t store_bytes, uint64_t limit);
// Whether `error` is that refusal (a check that may be skipped for a large store).
bool is_too_large_for_memory(const core::Error& error);

// How the command line names the step that upgrades an intact store of an older schema (the server words
// its own way on).
inline constexpr std::string_view kCommandsThatUpgrade =
    "the next refreshing command upgrades it (`kiv source reindex` or `kiv status` does it now)";

// What the refusal of an intact store of an older schema carries: the store's
// schema, and the opening's own refusal that the upgrade step follows (empty
// where the doctor's words stand alone).
struct OlderSchemaDetails {
  int64_t version = 0;
  std::string refusal;
};

// Storage "database is intact at schema <version>, older than this program's
// schema ...; <upgrade>": the doctor's words for an intact store of an older
// schema, naming the step that upgrades it. With `refusal`, the refusal of an
// opening that may not upgrade it (a read): that opening's own sentence first,
// then ": " and the doctor's words.
core::Error older_schema_error(int64_t version, std::string_view refusal = {},
                               std::string_view upgrade = kCommandsThatUpgrade);
// Whether `error` is that refusal.
bool is_older_schema_error(const core::Error& error);
// The same refusal with `upgrade` as its step (a program's own words for it);
// any other error as it is.
core::Error reword_older_schema_error(core::Error error, std::string_view upgrade);

// The store file must exist and be current, or an intact store of an older
// schema, which is upgraded first (in WAL mode, as open_for_migration does);
// holds a shared lease (created when missing).
core::Result<StoreHandle> open_for_write(const std::filesystem::path& database);
// For a write whose checks read the store before its own opening: an intact
// store of an older schema at `database` brought up to date as
// open_for_write brings it (the upgrade's failure returned), so that those
// reads find it current. Any other file, or none, is left as it is for the
// openings that follow to report. A file whose header names the current
// schema is left without opening a connection to it.
core::Status upgrade_older_store(const std::filesystem::path& database);
// Whether the header of the store `database` names this program's store at
// the current schema (its application id and user version), as SQLite reads
// it: an upgrade still in the log alone counts. A store's schema only moves
// forward, so such a store needs no upgrade. Read through a short SQLite
// connection of its own, never a descriptor of this process's, whose close
// would release the locks of the process's open connections.
bool header_names_current_schema(const std::filesystem::path& database);

// The store file must exist and be current; holds a shared lease when the lease file exists.
core::Result<StoreHandle> open_for_read(const std::filesystem::path& database);
// For a check of which project a store holds, and for nothing else: the
// store opened as open_for_read opens it, but an intact store of an older
// schema this program upgrades is opened too, as it is (never upgraded),
// since no migration changed the form of its `projects` rows. Only those rows
// may be read on the handle.
core::Result<StoreHandle> open_for_project_rows(const std::filesystem::path& database);
// Creates the file when missing and brings it to the current schema in WAL mode.
core::Result<StoreHandle> open_for_migration(const std::filesystem::path& database);

// A read snapshot in place: the store file opened read-only with query_only
// set, one read transaction held until the handle closes (one committed state
// for every statement, while writers of other connections go on), the schema
// of that state verified as current, and the runtime lease held as long (the
// lease file made when missing, where the folder can be written), so an
// offline restore is refused while the read lives. A rollback journal beside
// the store, an older schema or a store not owned are refused as a copy's
// are; there is no size limit, since nothing is copied. The file is not
// mapped: its pages pass through the connection's bounded page cache (read
// from the system's file cache), so a read of much of the store, or of all
// of it (an integrity check, a copy), holds no more of it than that cache.
core::Result<StoreHandle> open_read_in_place(const std::filesystem::path& database);

// How open_copy_in_place opens its file.
enum class InPlace : uint8_t {
  // Read-only as SQLite opens a store, with its log (a private copy with its
  // log beside it, a restored store under the exclusive lease).
  Shared,
  // As a file that never changes: its log and index are never looked at, and
  // nothing is made beside it (a sealed backup's database, a live store whose
  // log holds nothing).
  Immutable,
  // With its log and its index, both only read (the index opened read-only):
  // a live store read without a byte of it or of its companions changing, for
  // a caller that digests them before and after. Its index must exist, and no
  // other connection of this process may have the store open (SQLite shares
  // one mapping of the index among a process's connections to a file).
  ReadOnlyLog,
};

// A store file that no one else writes (a sealed backup's database, a private
// copy, a restored store under the exclusive lease), or a live one read
// without changing it, read in place: opened read-only as `how` says, not
// mapped, one read transaction held, its identity checked. A store at the
// current schema is read where it is; one of an older schema this program
// upgrades is first copied page by page into a private folder on disk and
// upgraded there (the file is untouched), the copy going with the value. No
// lease is taken and nothing is held in memory, so there is no size limit.
struct CopyInPlace {
  std::optional<platform::PrivateTempDir> upgraded_in;  // declared first: outlives the store read in it
  StoreHandle store;
  int64_t schema_version = 0;  // the schema of the file itself
};
core::Result<CopyInPlace> open_copy_in_place(const std::filesystem::path& database, InPlace how);

// A private copy on disk of the store file at `database`, read in place (one
// committed state, not mapped): the file "state.db" in a private folder
// "kiv-copy-<pid>.XXXXXX", written page by page through SQLite's backup (never
// the whole store in memory), opened for writing without a lease and marked
// as a private copy. An intact store of an older schema this program upgrades
// is copied as it stands and upgraded on the copy (the file untouched), so
// that a preview sees the store as its accept, whose write upgrades it, will.
// The folder and its content go with the value. For the dry runs that must
// write where the store's own file may not be written.
struct DiskSnapshot {
  platform::PrivateTempDir directory;  // declared first: outlives the store opened in it
  StoreHandle store;
};
core::Result<DiskSnapshot> snapshot_onto_disk(const std::filesystem::path& database);

// What an export wrote: the fingerprint ("sha256:" and hex) and length of its bytes.
struct ExportedFile {
  std::string sha256;
  uint64_t bytes = 0;
};

// Writes the handle's main database (on a file or in memory) to the new
// standalone file `target`: its pages in order as the handle's read holds them
// (a read in place holds one committed state), the header saying rollback
// journal mode DELETE, a page at a time in memory and each byte digested as it
// is written, so the file needs no second read. Flush::Now flushes the file
// and makes its name durable; Flush::Later leaves that to the caller's flush of
// the whole file system.
core::Result<ExportedFile> export_store_file(StoreHandle& source, const std::filesystem::path& target,
                                             platform::Flush flush = platform::Flush::Now);

// A second connection reading exactly the state `held` reads, for work on
// another thread beside the handle's own (an integrity check beside a copy of
// the same state). `held` is a read in place of a live store, whose state the
// new connection joins through SQLite's snapshot of the log, or a file opened
// immutable, which the new connection opens the same way. Read-only, not
// mapped, its read held until it closes; no lease of its own, so it must close
// before `held` does. None where no second connection can be shown to read
// that state (a store in memory, one not in WAL mode, a log begun anew since
// the read began): the caller then does the work on `held` itself.
core::Result<std::optional<StoreHandle>> open_beside(StoreHandle& held);

// Puts the store file in WAL mode for a caller that holds its lease
// exclusively (an offline restore that has put back a backup's copy, which is
// in rollback-journal mode): opened for writing without a lease of its own,
// switched, and closed, its log folded back into the file. A store already in
// WAL mode is not written.
core::Status keep_wal_mode_at(const std::filesystem::path& database, const RuntimeLease& held);

// Whether this process may write the store file (as a write opening checks:
// the file's mode, its permission for this process, a read-only mount).
bool database_writable(const std::filesystem::path& database);

// Whether the store's file system has too little room left for a write's log
// and its index (under a mebibyte available): a read then takes no road that
// writes first.
bool lacks_free_space(const std::filesystem::path& database);

// Whether the handle is a read in place (a held read transaction).
bool is_read_in_place(const StoreHandle& store);

// Whether the handle reads a file opened as immutable (open_copy_in_place's
// sealed or upgraded files, or a live store read as one): nothing is kept
// beside it.
bool reads_immutable_file(const StoreHandle& store);

// While it lives, a read in place may write its own temporary tables:
// query_only is lifted, the store file itself staying open read-only. A
// transaction (a step of the read) that writes them must end while it lives.
// On a private in-memory copy it changes nothing; a store file opened for
// writing is refused (RuleViolation "semantic preview requires an in-memory
// store"), so nothing a reader builds can reach the project's store.
class TemporaryTables {
 public:
  static core::Result<TemporaryTables> open(StoreHandle& store);
  TemporaryTables(TemporaryTables&& other) noexcept;
  TemporaryTables& operator=(TemporaryTables&& other) noexcept;
  TemporaryTables(const TemporaryTables&) = delete;
  TemporaryTables& operator=(const TemporaryTables&) = delete;
  ~TemporaryTables();

 private:
  explicit TemporaryTables(sqlite::Connection* lifted) : lifted_(lifted) {}
  void restore() noexcept;
  sqlite::Connection* lifted_ = nullptr;  // the read whose query_only is lifted
};

// An in-memory copy of a current store.
core::Result<StoreHandle> open_read_snapshot(const std::filesystem::path& database, uint64_t limit);
// An in-memory copy of a store at any supported version, upgraded in memory; the file is untouched.
core::Result<StoreHandle> open_upgraded_read_snapshot(const std::filesystem::path& database, uint64_t limit);
// open_read_snapshot for a caller that already holds the store's lease (exclusively).
core::Result<StoreHandle> open_read_snapshot_at(const std::filesystem::path& database, uint64_t limit,
                                                const RuntimeLease& held);
// The common body of the three read snapshots (takes no lease).
core::Result<StoreHandle> verify_snapshot_schema(const std::filesystem::path& database, uint64_t limit,
                                                 bool upgrade);

// A private in-memory copy of the handle's main database.
core::Result<StoreHandle> snapshot_into_memory(StoreHandle& source, uint64_t limit);

// The same copy for the twin of a cross-checked read, which the count below leaves out.
core::Result<StoreHandle> snapshot_into_memory_for_cross_check(StoreHandle& source, uint64_t limit);

// How many in-memory copies this process has made so far, successful or not;
// tests read it to hold a call to the copies it should make.
uint64_t snapshot_copies_made();

// too_large_for_memory unless the handle's main database fits a copy in
// memory of `limit` bytes (never 0).
core::Status require_within_snapshot_limit(StoreHandle& store, uint64_t limit);

// A blank in-memory store at the current schema.
core::Result<StoreHandle> open_blank_memory_store();

// Whether the store file holds no project yet, as a creation stopped before
// its first index leaves it: an empty file, a database never given the
// store's identity or any schema, or a current store without a project row.
// Read in place (one committed state, nothing copied, whatever its size;
// `limit` is unused); the file is untouched. The read snapshot's refusals
// otherwise.
core::Result<bool> store_holds_no_project(const std::filesystem::path& database, uint64_t limit);

// The file that holds the handle's main database; an in-memory store has
// none and is refused (RuleViolation).
core::Result<std::filesystem::path> main_database_file(StoreHandle& store);

// Succeeds when the handle's main database lives in memory, or in a private
// copy on disk (snapshot_onto_disk); a store on a file is refused
// (RuleViolation), so a preview can never write through to it.
core::Status require_in_memory_store(StoreHandle& store);

// Writes an in-memory store to a new standalone file (journal mode DELETE, flushed).
core::Status export_database_snapshot(StoreHandle& store, const std::filesystem::path& target);

}  // namespace kiv::store::opening

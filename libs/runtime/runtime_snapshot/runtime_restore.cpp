#include "runtime/runtime_snapshot/runtime_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/files.hpp"
#include "platform/system_error.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/runtime_snapshot/restore_journal.hpp"
#include "runtime/runtime_snapshot/restore_stagings.hpp"
#include "runtime/runtime_snapshot/snapshot_check.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "source/access/exact_read.hpp"
#include "source/project/project_lookup.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/migrations.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingDatabase =
    "missing; ownership bound by matching backup/configuration/sources";

fs::path database_of(const fs::path& state_directory) {
  return state_directory / "state.db";
}

constexpr std::string_view kChangedDuringPreview =
    "target database changed during restore preview; retry offline";

// The store as the inventory read it. Opening the live files as SQLite does,
// even read-only, would create or touch their log and index, and the
// inventory taken afterwards would differ; so the store is read where it is
// without a byte of it or of its companions changing: the file alone when its
// log holds nothing, else with its log and index both only read. Only a log
// without its index (which a reader would make) is read from a private copy
// on disk of the files, taken as they are digested. A store of an older schema
// is upgraded on a further copy on disk, as its next opening would upgrade it.
struct InventoriedStore {
  std::optional<platform::PrivateTempDir> directory;  // declared first: outlives the store opened in it
  DatabaseInventory inventory;
  core::Result<store::opening::CopyInPlace> store;
};

core::Result<InventoriedStore> read_inventoried(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(DatabaseInventory inventory, database_inventory(state_directory));
  const std::optional<Blob>& log = inventory.at("state.db-wal");
  if (!inventory.at("state.db"))
    return InventoriedStore{std::nullopt, std::move(inventory),
                            core::fail(core::Error::not_found("KIV database"))};
  if (!log || log->bytes == 0 || inventory.at("state.db-shm")) {
    const auto how =
        !log || log->bytes == 0 ? store::opening::InPlace::Immutable : store::opening::InPlace::ReadOnlyLog;
    return InventoriedStore{std::nullopt, std::move(inventory),
                            store::opening::open_copy_in_place(database_of(state_directory), how)};
  }
  KIV_TRY_ASSIGN(platform::PrivateTempDir directory,
                 platform::PrivateTempDir::create("kiv-restore-preview-"));
  KIV_TRY_ASSIGN(DatabaseInventory copied, database_inventory(state_directory, directory.path()));
  if (copied != inventory) return core::fail(conflict(kChangedDuringPreview));
  core::Result<store::opening::CopyInPlace> store =
      store::opening::open_copy_in_place(directory.path() / "state.db", store::opening::InPlace::Shared);
  return InventoriedStore{std::move(directory), std::move(inventory), std::move(store)};
}

core::Json blobs_value(const RuntimeInventory& files) {
  core::Json value = core::Json::object();
  for (const auto& [name, blob] : files) value[name] = core::codec::to_json(blob);
  return value;
}

// Removes the named entries of an open directory and flushes it.
core::Status remove_entries(const fs::path& directory, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  KIV_TRY_ASSIGN(platform::UniqueFd dir, source::access::open_exact_directory(directory));
  for (const std::string& name : names) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return core::fail(io_at(directory / name, errno));
  }
  if (::fsync(dir.get()) != 0) return core::fail(io_at(directory, errno));
  return {};
}

// `candidate.db` of the restore directory becomes the state directory's `state.db`.
core::Status replace_database(const fs::path& state_directory, const fs::path& restore_dir) {
  KIV_TRY_ASSIGN(platform::UniqueFd from, source::access::open_exact_directory(restore_dir));
  KIV_TRY_ASSIGN(platform::UniqueFd to, source::access::open_exact_directory(state_directory));
  if (::renameat(from.get(), "candidate.db", to.get(), "state.db") != 0)
    return core::fail(io_at(database_of(state_directory), errno));
  if (::fsync(to.get()) != 0) return core::fail(io_at(state_directory, errno));
  if (::fsync(from.get()) != 0) return core::fail(io_at(restore_dir, errno));
  return {};
}

bool is_sidecar(std::string_view name) {
  return name != kDatabaseFiles[0];
}

// Whether the rollback copy of the store file is still to be kept: it is
// given its name just before the candidate replaces the store, so a restore
// stopped before that has none yet.
core::Result<bool> store_rollback_pending(const fs::path& restore_dir, const RestoreJournal& journal) {
  const std::string store(kDatabaseFiles[0]);
  if (!journal.rollback.contains(store)) return false;
  KIV_TRY_ASSIGN(const bool kept, entry_exists(restore_dir / journal.rollback.at(store).path));
  return !kept;
}

// The store file of the state directory, still the reviewed bytes (the
// inventory before the replacement proved it), kept as its rollback copy
// under `rollback/state.db`: the same file by a second name, which the rename
// of the candidate over the store leaves whole to the rollback. No byte is
// copied, and nothing writes the store meanwhile (the exclusive lease, and
// every client offline). Where the file system makes no links it is copied.
core::Status keep_store_for_rollback(const fs::path& state_directory, const fs::path& restore_dir,
                                     const Blob& recorded) {
  const fs::path from = database_of(state_directory);
  const fs::path to = restore_dir / recorded.path;
  // The link is flushed through a descriptor of this process's own: no connection of this process is
  // open on the store here (the preview's read was closed before anything was made, and the exclusive
  // lease keeps every other opening out).
  KIV_TRY_ASSIGN(const bool linked, link_new_file(from, to));
  if (linked) return {};
  KIV_TRY_ASSIGN(const Blob copied, copy_store_file(from, to, recorded.path));
  if (copied != recorded) {
    KIV_TRY(remove_entries(to.parent_path(), {to.filename().string()}));
    return core::fail(conflict("database changed before restore replacement"));
  }
  return {};
}

// The journal's record of the database files and their rollback copies, and,
// with `reread`, the copies on disk proven against it (a restore that has just
// taken and flushed them, digesting them as it wrote them, need not read them
// again). The store file's copy may be still to be kept (store_rollback_pending).
core::Status check_recorded_rollback(const fs::path& restore_dir, const RestoreJournal& journal,
                                     bool reread) {
  bool four = journal.before_database.size() == std::size(kDatabaseFiles);
  for (std::string_view name : kDatabaseFiles)
    four = four && journal.before_database.contains(std::string(name));
  if (!four) return core::fail(conflict("invalid recorded database inventory"));
  KIV_TRY_ASSIGN(const bool store_pending, store_rollback_pending(restore_dir, journal));
  for (const auto& [name, blob] : journal.rollback) {
    if (!journal.before_database.contains(name) || blob.path != "rollback/" + name)
      return core::fail(conflict("invalid rollback binding"));
    const bool kept = is_sidecar(name) || !store_pending;
    if (reread && kept) KIV_TRY(verify_streamed_payload(restore_dir, blob));
    if (journal.before_database.at(name) != Blob{.path = name, .sha256 = blob.sha256, .bytes = blob.bytes})
      return core::fail(conflict("rollback bytes differ from recorded database"));
  }
  for (const auto& [name, before] : journal.before_database) {
    if (journal.rollback.contains(name) != before.has_value())
      return core::fail(conflict("incomplete rollback snapshot"));
  }
  return {};
}

// A preview, the database files it found and the backup it proved, for a restore that goes on from it.
struct CheckedPreview {
  core::Json preview;
  DatabaseInventory before;
  CheckedSnapshot checked;
};

core::Result<CheckedPreview> checked_preview(const fs::path& root, const fs::path& state_directory,
                                             const fs::path& backup,
                                             const store::opening::RuntimeLease* lease) {
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY_ASSIGN(CheckedSnapshot checked, verify_snapshot(backup));
  const Snapshot& snapshot = checked.snapshot;
  KIV_TRY_ASSIGN(RuntimeInventory additional,
                 check_backup_binding(root, state_directory, snapshot, checked.database, std::nullopt));
  std::optional<store::opening::RuntimeLease> shared;
  if (lease == nullptr) {
    KIV_TRY_ASSIGN(shared, store::opening::check_runtime_restore(database_of(state_directory), false));
  } else {
    KIV_TRY(store::opening::same_database_path(*lease, database_of(state_directory)));
  }
  KIV_TRY_ASSIGN(InventoriedStore before, read_inventoried(state_directory));

  // What the current store says, or why it cannot say it. A refusal waits for
  // the second inventory: a store that changed under the read is refused as changed.
  struct Current {
    core::Json revision = nullptr;
    std::string database{kMissingDatabase};
  };
  const auto read_current = [&]() -> core::Result<Current> {
    auto& opened = before.store;
    if (!opened) {
      bool any_file = false;
      for (const auto& [name, blob] : before.inventory) any_file = any_file || blob.has_value();
      if (!any_file) return Current{};
      return core::fail(
          conflict("target database ownership cannot be verified; retain and inspect it before recovery: " +
                   opened.error().display()));
    }
    store::opening::StoreHandle& target = opened->store;
    KIV_TRY_ASSIGN(auto project, source::project::find_project_by_root(target, root));
    if (project.id != snapshot.project_id)
      return core::fail(conflict("target database belongs to another project"));
    KIV_TRY_ASSIGN(std::string fingerprint, source::snapshot::source_state_fingerprint(target, project.id));
    if (fingerprint != snapshot.source_state_fingerprint)
      return core::fail(conflict("current database has different source bindings"));
    return Current{.revision = project.project_revision,
                   .database = opened->schema_version == store::schema::kSchemaVersion
                                   ? "owned_current_schema"
                                   : "owned_older_schema"};
  };
  core::Result<Current> current = read_current();
  before.store = core::fail(core::Error::not_found("closed"));
  // A restore compares the files once more as it copies them, under its exclusive lease: that serves as
  // the second inventory of its preview.
  if (lease == nullptr) {
    KIV_TRY_ASSIGN(const DatabaseInventory after, database_inventory(state_directory));
    if (after != before.inventory) return core::fail(conflict(kChangedDuringPreview));
  }
  if (!current) return core::fail(current.error());
  const core::Json current_revision = std::move(current->revision);
  const std::string current_database = std::move(current->database);

  const bool removes_history =
      current_revision.is_number_unsigned() && current_revision.get<uint64_t>() > snapshot.project_revision;
  core::Json preview{
      {"version", kFormatVersion},
      {"phase", "preview"},
      {"read_only", true},
      {"project_root", root.string()},
      {"project_id", snapshot.project_id},
      {"backup", checked.directory.string()},
      {"backup_fingerprint", snapshot.fingerprint},
      {"program_sha256", snapshot.program.binary.sha256},
      {"current_revision", current_revision},
      {"current_database", current_database},
      {"restore_revision", snapshot.project_revision},
      {"before_database", core::codec::to_json(before.inventory)},
      {"preserved_additional_runtime_files", blobs_value(additional)},
      {"source_files_overwritten", false},
      {"known_runtime_files_overwritten", false},
      {"offline_required", true},
      {"history_after_restore_revision_will_be_removed", removes_history},
      {"rollback_retained", true},
  };
  KIV_TRY_ASSIGN(std::string fingerprint, value_fingerprint(preview));
  preview["fingerprint"] = std::move(fingerprint);
  return CheckedPreview{std::move(preview), std::move(before.inventory), std::move(checked)};
}

core::Result<RestoreCompletion> finish_restore(const fs::path& root, const fs::path& state_directory,
                                               RestoreJournal journal,
                                               const store::opening::RuntimeLease& lease,
                                               CheckedSnapshot* proven);

// The exclusive lease of a restore or recovery, taken before anything else,
// and what killed ones left swept under it (stagings, the rollback copies of
// restores that never began): a store-sized file each, that no later step
// would remove.
core::Result<store::opening::RuntimeLease> take_restore_lease(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(store::opening::RuntimeLease lease,
                 store::opening::probe_runtime_lease(database_of(state_directory)));
  (void)sweep_restore_stagings(state_directory, lease);
  return lease;
}

}  // namespace

core::Result<core::Json> restore_preview(const fs::path& root, const fs::path& state_directory,
                                         const fs::path& backup, const store::opening::RuntimeLease* lease) {
  KIV_TRY_ASSIGN(CheckedPreview previewed, checked_preview(root, state_directory, backup, lease));
  return std::move(previewed.preview);
}

core::Result<RestoreCompletion> restore(const fs::path& root, const fs::path& state_directory,
                                        const fs::path& backup, const std::string& expected_preview,
                                        bool offline) {
  if (!offline)
    return core::fail(core::Error::invalid_input("restore requires explicit offline acknowledgement"));
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY_ASSIGN(store::opening::RuntimeLease lease, take_restore_lease(state_directory));
  // The backup is proven once, by the preview. Of its payloads a restore
  // uses only the database, whose digest is proven again as the candidate is
  // copied from it, so a backup changed after the proof is still refused.
  KIV_TRY_ASSIGN(CheckedPreview previewed, checked_preview(root, state_directory, backup, &lease));
  core::Json& preview = previewed.preview;
  CheckedSnapshot& checked = previewed.checked;
  const core::Json& fingerprint = preview["fingerprint"];
  if (!fingerprint.is_string() || fingerprint.get_ref<const std::string&>() != expected_preview)
    return core::fail(conflict("restore preview is stale; review a new preview"));
  // Each sidecar is held to the reviewed one as its rollback copy is taken
  // (digested as it is copied), and the store file by the inventory that the
  // recovery takes before it replaces the store, so one read of each serves
  // as both; which files there are is compared before anything is made.
  const DatabaseInventory& before = previewed.before;
  constexpr std::string_view kChangedAfterReview = "database changed after reviewed preview";
  for (const auto& [name, reviewed] : before) {
    KIV_TRY_ASSIGN(const bool exists, entry_exists(state_directory / name));
    if (exists != reviewed.has_value()) return core::fail(conflict(kChangedAfterReview));
  }

  RestoreJournal journal;
  journal.id = core::ulid::generate_now();
  const fs::path restore_dir = restore_directory(state_directory, journal.id);
  KIV_TRY(ensure_directory(state_directory / "restores"));
  KIV_TRY(ensure_directory(restore_dir));
  KIV_TRY(ensure_directory(restore_dir / "rollback"));
  for (const auto& [name, reviewed] : before) {
    if (!reviewed) continue;
    const std::string relative = "rollback/" + name;
    // The store file is kept for the rollback as the reviewed bytes, by a
    // second name that the recovery gives it just before the candidate takes
    // its place (keep_store_for_rollback), rather than copied here.
    if (!is_sidecar(name)) {
      journal.rollback.emplace(name,
                               Blob{.path = relative, .sha256 = reviewed->sha256, .bytes = reviewed->bytes});
      continue;
    }
    // Copied as it is digested, never held.
    KIV_TRY_ASSIGN(Blob copy, copy_store_file(state_directory / name, restore_dir / relative, relative));
    if (copy.sha256 != reviewed->sha256 || copy.bytes != reviewed->bytes)
      return core::fail(conflict(kChangedAfterReview));
    journal.rollback.emplace(name, std::move(copy));
  }
  journal.phase = kPhasePrepared;
  KIV_TRY_ASSIGN(journal.created_at, core::now_unix_millis());
  journal.project_root = root.string();
  journal.project_id = checked.snapshot.project_id;
  journal.backup = checked.directory.string();
  journal.backup_fingerprint = checked.snapshot.fingerprint;
  journal.preview = std::move(preview);
  journal.before_database = before;
  journal.restored_revision = checked.snapshot.project_revision;
  KIV_TRY(write_restore_journal(state_directory, journal));
  // Staged in the restore directory and published whole: a crash never leaves an empty marker.
  KIV_TRY(write_new_file(restore_marker(state_directory), journal.id, 0644, restore_dir));
  return finish_restore(root, state_directory, std::move(journal), lease, &checked);
}

core::Result<RestoreState> restore_status(const fs::path& state_directory,
                                          const std::optional<std::string>& id) {
  KIV_TRY_ASSIGN(const bool pending, entry_exists(restore_marker(state_directory)));
  std::optional<std::string> selected = id;
  if (!selected && pending) {
    KIV_TRY_ASSIGN(selected, read_restore_marker(state_directory));
  }
  std::optional<RestoreJournal> journal;
  if (selected) {
    KIV_TRY_ASSIGN(journal, load_restore_journal(state_directory, *selected));
  }
  return RestoreState{pending, std::move(journal)};
}

core::Result<RestoreCompletion> restore_recover(const fs::path& root, const fs::path& state_directory,
                                                bool offline) {
  if (!offline)
    return core::fail(core::Error::invalid_input("recovery requires explicit offline acknowledgement"));
  KIV_TRY_ASSIGN(store::opening::RuntimeLease lease, take_restore_lease(state_directory));
  // Without the marker there is nothing to resume; say that rather than that its file cannot be opened.
  KIV_TRY_ASSIGN(const bool pending, entry_exists(restore_marker(state_directory)));
  if (!pending) return core::fail(core::Error::not_found("no restore is pending; nothing to recover"));
  KIV_TRY_ASSIGN(const std::string id, read_restore_marker(state_directory));
  KIV_TRY_ASSIGN(RestoreJournal journal, load_restore_journal(state_directory, id));
  return recover_restore(root, state_directory, std::move(journal), lease);
}

core::Result<RestoreCompletion> recover_restore(const fs::path& root, const fs::path& state_directory,
                                                RestoreJournal journal,
                                                const store::opening::RuntimeLease& lease) {
  return finish_restore(root, state_directory, std::move(journal), lease, nullptr);
}

namespace {

// Finishes the restore of `journal`. A recovery proves its backup afresh;
// the restore that has just proven it passes that proof as `proven`.
core::Result<RestoreCompletion> finish_restore(const fs::path& root, const fs::path& state_directory,
                                               RestoreJournal journal,
                                               const store::opening::RuntimeLease& lease,
                                               CheckedSnapshot* proven) {
  KIV_TRY_ASSIGN(const std::string marker, read_restore_marker(state_directory));
  if (fs::path(journal.project_root) != root || marker != journal.id)
    return core::fail(conflict("pending restore project identity differs"));
  const bool resumed = proven == nullptr;
  std::optional<CheckedSnapshot> fresh;
  if (resumed) {
    KIV_TRY_ASSIGN(fresh, verify_snapshot(journal.backup));
    proven = &*fresh;
  }
  CheckedSnapshot& checked = *proven;
  const Snapshot& snapshot = checked.snapshot;
  if (snapshot.fingerprint != journal.backup_fingerprint || snapshot.project_id != journal.project_id ||
      snapshot.project_revision != journal.restored_revision)
    return core::fail(conflict("pending restore backup differs"));
  // The restore that goes on from its own preview proved the bindings under this lease, took the rollback
  // copies from files that it found as reviewed and recorded, and changed nothing since but its journal
  // and marker: a recovery, in a later process, proves all of it again.
  if (resumed) KIV_TRY(check_backup_binding(root, state_directory, snapshot, checked.database, journal.id));
  const fs::path restore_dir = restore_directory(state_directory, journal.id);
  KIV_TRY(check_recorded_rollback(restore_dir, journal, resumed));

  DatabaseInventory current = journal.before_database;
  if (resumed) {
    KIV_TRY_ASSIGN(current, database_inventory(state_directory));
  }
  const std::optional<Blob>& now = current.at(std::string(kDatabaseFiles[0]));
  const bool replaced =
      now && now->sha256 == snapshot.database.sha256 && now->bytes == snapshot.database.bytes;
  if (replaced) {
    for (const auto& [name, blob] : current) {
      if (is_sidecar(name) && blob)
        return core::fail(
            conflict("restored database acquired new sidecars; recovery refuses external changes"));
    }
    // The old store is kept before it is replaced: replaced without it, it is gone.
    KIV_TRY_ASSIGN(const bool store_pending, store_rollback_pending(restore_dir, journal));
    if (store_pending) return core::fail(conflict("incomplete rollback snapshot"));
  } else {
    // The database as recorded; a sidecar may also be gone already, removed
    // by this restore's own interrupted step (its rollback copy keeps it).
    for (const auto& [name, blob] : current) {
      const std::optional<Blob>& recorded = journal.before_database.at(name);
      const bool as_recorded = same_optional_blob(blob, recorded) || (is_sidecar(name) && !blob);
      if (!as_recorded)
        return core::fail(conflict(
            "database bytes changed outside the recorded restore; retain pending state for inspection"));
    }
    if (journal.phase == kPhaseCompleted)
      return core::fail(
          conflict("completed restore database no longer matches; never replay history replacement"));
    const fs::path candidate = restore_dir / "candidate.db";
    const auto as_payload = [&](const Blob& blob) {
      return blob.sha256 == snapshot.database.sha256 && blob.bytes == snapshot.database.bytes;
    };
    KIV_TRY_ASSIGN(const bool staged, entry_exists(candidate));
    // The candidate and the sealed database are read here by descriptors of this process's own: no
    // SQLite connection of this process holds a lock on either (the candidate is opened only once it
    // is the store; the sealed database is read as immutable, which takes no lock).
    if (staged) {
      KIV_TRY_ASSIGN(const Blob bytes, stream_regular_file(candidate, "candidate.db"));
      if (!as_payload(bytes)) return core::fail(conflict("staged restore bytes changed"));
    } else {
      KIV_TRY(check_relative_name(snapshot.database.path));
      KIV_TRY_ASSIGN(const Blob copied,
                     copy_new_file(checked.directory / snapshot.database.path, candidate, "candidate.db"));
      if (!as_payload(copied)) {
        // The backup changed under the copy: the candidate goes again, the restore stays pending.
        KIV_TRY(remove_entries(restore_dir, {"candidate.db"}));
        return core::fail(core::Error::source_conflict("backup payload differs: " + snapshot.database.path));
      }
    }
    KIV_TRY_ASSIGN(const DatabaseInventory again, database_inventory(state_directory));
    if (again != current) return core::fail(conflict("database changed before restore replacement"));
    KIV_TRY_ASSIGN(const bool store_pending, store_rollback_pending(restore_dir, journal));
    if (store_pending)
      KIV_TRY(keep_store_for_rollback(state_directory, restore_dir,
                                      journal.rollback.at(std::string(kDatabaseFiles[0]))));
    std::vector<std::string> sidecars;
    for (std::string_view name : kDatabaseFiles) {
      if (is_sidecar(name) && current.at(std::string(name))) sidecars.emplace_back(name);
    }
    KIV_TRY(remove_entries(state_directory, sidecars));
    KIV_TRY(replace_database(state_directory, restore_dir));
  }

  {
    // A backup of an older schema stays at it until the first command that refreshes it upgrades it.
    KIV_TRY(store::opening::same_database_path(lease, database_of(state_directory)));
    // Read where it is (the lease is held exclusively; a restored store has no log), or upgraded on a copy.
    // Its bytes are the sealed database's (proven as it was staged, or as it was found in place), whose
    // diagnosis passed as the backup was proven in this process: it is read for the project it holds.
    KIV_TRY_ASSIGN(
        store::opening::CopyInPlace copy,
        store::opening::open_copy_in_place(database_of(state_directory), store::opening::InPlace::Shared));
    store::opening::StoreHandle& restored = copy.store;
    KIV_TRY_ASSIGN(auto project, source::project::find_project_by_root(restored, root));
    if (project.id != snapshot.project_id || project.project_revision != snapshot.project_revision)
      return core::fail(
          conflict("restored database validation failed; rollback retained and opens remain blocked"));
  }
  journal.phase = kPhaseCompleted;
  KIV_TRY(write_restore_journal(state_directory, journal));
  KIV_TRY(remove_entries(state_directory, {std::string(restore_marker(state_directory).filename())}));
  // The copy put back is in rollback-journal mode, in which a long read blocks
  // every writer. The restore is complete already: should this fail, the
  // first opening that writes the store does it.
  (void)store::opening::keep_wal_mode_at(database_of(state_directory), lease);
  return RestoreCompletion{.restore_id = journal.id,
                           .project_id = snapshot.project_id,
                           .project_revision = snapshot.project_revision,
                           .receipt = restore_receipt_path(state_directory, journal.id),
                           .rollback = restore_dir / "rollback"};
}

}  // namespace

}  // namespace kiv::runtime::runtime_snapshot

/*
 * Stores and reads back the traces a restore leaves, and takes stock of the database files beside
 * them. The path helpers fix the layout, so a journal written under an id is looked up again by
 * that same id. What is read back is size-capped and then checked, and a mismatch becomes an error
 * instead of a record. No state is kept between calls.
 */
#include "runtime/runtime_snapshot/restore_journal.hpp"

#include "core/text.hpp"
#include "core/ulid.hpp"
#include "platform/files.hpp"
#include "runtime/mutation/receipt_file.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"

namespace kiv::runtime::runtime_snapshot {

namespace fs = std::filesystem;

fs::path restore_directory(const fs::path& state_directory, const std::string& id) {
  return state_directory / "restores" / id;
}

fs::path restore_receipt_path(const fs::path& state_directory, const std::string& id) {
  return restore_directory(state_directory, id) / "receipt.json";
}

core::Status write_restore_journal(const fs::path& state_directory, const RestoreJournal& journal) {
  KIV_TRY_ASSIGN(std::string text, write_restore_journal_text(journal));
  return mutation::write_receipt_text(restore_directory(state_directory, journal.id), text);
}

core::Result<RestoreJournal> load_restore_journal(const fs::path& state_directory, const std::string& id) {
  KIV_TRY_ASSIGN(std::string text, read_bounded_file(restore_receipt_path(state_directory, id), kJournalCap));
  KIV_TRY_ASSIGN(RestoreJournal journal, restore_journal_from_json(text));
  // Parsing does not tie the text to this directory: a journal copied from another restore parses
  // well but carries a different id.
  if (journal.version != kFormatVersion || journal.id != id ||
      (journal.phase != kPhasePrepared && journal.phase != kPhaseCompleted))
    return core::fail(core::Error::source_conflict("restore receipt identity differs"));
  return journal;
}

core::Result<std::string> read_restore_marker(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(std::string text, read_bounded_file(restore_marker(state_directory), kMarkerCap));
  // The whole text must be the ULID: 26 characters plus a trailing newline are refused, not
  // trimmed.
  if (!core::text::is_valid_utf8(text) || !core::ulid::is_valid(text))
    return core::fail(core::Error::source_conflict("invalid restore marker"));
  return text;
}

core::Result<DatabaseInventory> database_inventory(const fs::path& state_directory,
                                                   const std::optional<fs::path>& copy_to) {
  DatabaseInventory inventory;
  for (std::string_view name : kDatabaseFiles) {
    const std::string key(name);
    KIV_TRY_ASSIGN(bool exists, entry_exists(state_directory / key));
    if (!exists) {
      // An absent file keeps its key with an empty value, so two inventories differ when a file
      // appears or vanishes.
      inventory.emplace(key, std::nullopt);
      continue;
    }
    // The shared-memory index is rebuilt from the log; a stale one must not be trusted.
    if (!copy_to || name == "state.db-shm") {
      KIV_TRY_ASSIGN(Blob blob, stream_store_file(state_directory / key, key));
      inventory.emplace(key, std::move(blob));
      continue;
    }
    KIV_TRY_ASSIGN(platform::UniqueFd out, platform::create_new_file(*copy_to / key, 0600));
    // The copy is fed by the same read as the digest, so the blob describes the bytes written to
    // it.
    KIV_TRY_ASSIGN(Blob blob, stream_store_file(state_directory / key, key, [&](std::string_view bytes) {
                     return platform::write_all(out.get(), bytes);
                   }));
    inventory.emplace(key, std::move(blob));
  }
  return inventory;
}

}  // namespace kiv::runtime::runtime_snapshot

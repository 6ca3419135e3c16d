#include "runtime/runtime_snapshot/restore_journal.hpp"

#include "core/text.hpp"
#include "core/ulid.hpp"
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
  if (journal.version != kFormatVersion || journal.id != id ||
      (journal.phase != kPhasePrepared && journal.phase != kPhaseCompleted))
    return core::fail(core::Error::source_conflict("restore receipt identity differs"));
  return journal;
}

core::Result<std::string> read_restore_marker(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(std::string text, read_bounded_file(restore_marker(state_directory), kMarkerCap));
  if (!core::text::is_valid_utf8(text) || !core::ulid::is_valid(text))
    return core::fail(core::Error::source_conflict("invalid restore marker"));
  return text;
}

core::Result<DatabaseFiles> read_database_files(const fs::path& state_directory) {
  DatabaseFiles files;
  for (std::string_view name : kDatabaseFiles) {
    const std::string key(name);
    KIV_TRY_ASSIGN(bool exists, entry_exists(state_directory / key));
    if (!exists) {
      files.inventory.emplace(key, std::nullopt);
      continue;
    }
    KIV_TRY_ASSIGN(std::string bytes, read_bounded_file(state_directory / key, kPayloadCap));
    files.inventory.emplace(key, blob_of_bytes(key, bytes));
    files.bytes.emplace(key, std::move(bytes));
  }
  return files;
}

core::Result<DatabaseInventory> database_inventory(const fs::path& state_directory) {
  KIV_TRY_ASSIGN(DatabaseFiles files, read_database_files(state_directory));
  return std::move(files.inventory);
}

}  // namespace kiv::runtime::runtime_snapshot

#include "runtime/runtime_snapshot/runtime_backup.hpp"

#include <optional>
#include <system_error>

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/receipt_file.hpp"
#include "runtime/runtime_snapshot/runtime_capture.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "runtime/source_sha.hpp"
#include "source/access/exact_read.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInputsChanged =
    "snapshot inputs changed; output remains unsealed, retry with a new directory";

// Every payload of the backup written into `output` (made here: `output_made` tells whether it was),
// and the manifest's record assembled around them, not yet sealed and without its schema version, which
// the store's diagnosis gives.
core::Result<Snapshot> write_payloads(const fs::path& root, const fs::path& state_directory,
                                      const BackupRequest& request, const fs::path& output,
                                      const RuntimeInventory& first_inventory,
                                      store::opening::StoreHandle& copy,
                                      const store::sources::ProjectRecord& project, bool& output_made) {
  KIV_TRY_ASSIGN(SourceCapture first_capture, capture_sources(copy, root));
  KIV_TRY_ASSIGN(const Program program, executing_program());
  std::optional<Program> companion;
  if (request.companion) {
    KIV_TRY_ASSIGN(companion, companion_program(root, *request.companion));
  }

  // From here on a failure leaves the directory without its manifest.
  KIV_TRY(ensure_directory(output));
  output_made = true;
  // Executable copies keep their execute bits, so the retained program can be run; each is
  // streamed as it is digested, and must be the program identified above.
  // Payloads reach stable storage together, in one flush before the manifest that seals them.
  KIV_TRY(ensure_directory(output / "program"));
  const Program* const retained_programs[] = {&program, companion ? &*companion : nullptr};
  for (const Program* retained : retained_programs) {
    if (retained == nullptr) continue;
    KIV_TRY_ASSIGN(const Blob copied, copy_new_file(retained->original_path, output / retained->binary.path,
                                                    retained->binary.path, 0755, std::nullopt, Flush::Later));
    if (copied != retained->binary)
      return core::fail(core::Error::source_conflict(std::string(kInputsChanged)));
  }

  KIV_TRY(ensure_directory(output / "runtime"));
  // The read's pages, digested as they are written: the payload is never read back.
  KIV_TRY_ASSIGN(
      const store::opening::ExportedFile exported,
      store::opening::export_store_file(copy, output / std::string(kDatabasePayload), Flush::Later));
  const Blob database{
      .path = std::string(kDatabasePayload), .sha256 = exported.sha256, .bytes = exported.bytes};

  // Each copied as it is digested (never held whole), and proven to be what the inventory found.
  for (const auto& [name, blob] : first_inventory) {
    KIV_TRY(check_relative_name(name));
    KIV_TRY(ensure_parent_directories(output, blob.path));
    KIV_TRY_ASSIGN(const Blob copied, copy_new_file(state_directory / name, output / blob.path, blob.path,
                                                    0644, std::nullopt, Flush::Later));
    if (copied != blob)
      return core::fail(core::Error::source_conflict(
          "runtime files changed during backup; discard the unsealed directory and retry"));
  }

  std::vector<SourceCopy> sources;
  for (const CapturedSource& captured : first_capture.sources) {
    KIV_TRY_ASSIGN(Blob content, write_snapshot_file(output, "sources/" + captured.row.id + ".bin",
                                                     captured.snapshot.bytes, 0644, Flush::Later));
    sources.push_back(SourceCopy{captured.row, captured.snapshot.locator, std::move(content)});
  }

  KIV_TRY_ASSIGN(const RuntimeInventory second_inventory, capture_runtime_files(state_directory));
  if (second_inventory != first_inventory)
    return core::fail(core::Error::source_conflict(std::string(kInputsChanged)));
  KIV_TRY_ASSIGN(const SourceCapture second_capture, capture_sources(copy, root));
  if (second_capture.source_state_fingerprint != first_capture.source_state_fingerprint)
    return core::fail(core::Error::source_conflict(std::string(kInputsChanged)));

  Snapshot snapshot;
  snapshot.id = core::ulid::generate_now();
  KIV_TRY_ASSIGN(snapshot.created_at, core::now_unix_millis());
  snapshot.project_root = root.string();
  snapshot.project_id = project.id;
  snapshot.project_revision = project.project_revision;
  snapshot.program = program;
  if (companion) snapshot.companion = *companion;
  snapshot.caller_source_sha = request.source_sha;
  snapshot.source_state_fingerprint = first_capture.source_state_fingerprint;
  snapshot.sources = std::move(sources);
  snapshot.runtime_files = first_inventory;
  snapshot.database = database;

  // The database is streamed wherever it is read, never held: only what is read whole counts.
  uint64_t total = snapshot.program.binary.bytes;
  if (snapshot.companion) total += snapshot.companion->binary.bytes;
  for (const auto& [name, blob] : snapshot.runtime_files) total += blob.bytes;
  for (const auto& source : snapshot.sources) total += source.content.bytes;
  if (total > kTotalCap || snapshot.runtime_files.size() + snapshot.sources.size() >= 9998)
    return core::fail(
        core::Error::invalid_input("combined backup exceeds total size/file cap; output remains unsealed"));
  return snapshot;
}

}  // namespace

core::Result<fs::path> resolve_backup_output(const fs::path& root, const fs::path& state_directory,
                                             const std::string& output) {
  fs::path given(output);
  fs::path path = given.is_absolute() ? given : root / given;
  if (path.filename().empty() && path.has_parent_path()) path = path.parent_path();  // "bk/" names bk
  if (!path.has_parent_path() || path.parent_path() == path)
    return core::fail(core::Error::invalid_input("backup output needs a parent"));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return core::fail(core::Error::invalid_input("backup output needs a name"));
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(path.parent_path()), ec.value()));
  const fs::path directory = parent / name;
  KIV_TRY_ASSIGN(bool exists, entry_exists(directory));
  if (exists || mutation::path_lies_inside(directory, state_directory))
    return core::fail(core::Error::source_conflict("backup needs a new directory outside .kiv"));
  return directory;
}

core::Result<SealedBackup> backup(const fs::path& root, const fs::path& state_directory,
                                  const BackupRequest& request) {
  KIV_TRY(refuse_pending_restore(state_directory));
  KIV_TRY(runtime::check_source_sha(request.source_sha, runtime::kBackupSourceSha));
  KIV_TRY_ASSIGN(const fs::path output, resolve_backup_output(root, state_directory, request.output));
  KIV_TRY_ASSIGN(const RuntimeInventory first_inventory, capture_runtime_files(state_directory));
  // Read in place, one committed state for the whole backup, not mapped: the
  // store is read page by page, whatever its size.
  KIV_TRY_ASSIGN(store::opening::StoreHandle copy,
                 store::opening::open_read_in_place(state_directory / "state.db"));
  KIV_TRY_ASSIGN(const auto project, source::project::find_project_by_root(copy, root));
  // The integrity check reads every page and index entry of the state, as the copy below reads every
  // page: the two run side by side. The check's verdict still comes first: a store that fails it is
  // refused as if nothing after it had run, and what the backup wrote meanwhile is taken away.
  store::opening::DiagnosisBeside diagnosis(copy);
  bool output_made = false;
  core::Result<Snapshot> assembled =
      write_payloads(root, state_directory, request, output, first_inventory, copy, project, output_made);
  core::Result<store::opening::DatabaseReport> verdict = diagnosis.verdict();
  if (!verdict || !verdict->ok) {
    if (output_made) {
      std::error_code ignored;
      fs::remove_all(output, ignored);
    }
    if (!verdict) return core::fail(std::move(verdict).error());
    return core::fail(core::Error::storage("backup requires an intact current-schema database"));
  }
  KIV_TRY_ASSIGN(Snapshot snapshot, std::move(assembled));
  snapshot.schema_version = verdict->schema_version;

  KIV_TRY_ASSIGN(snapshot.fingerprint, seal_fingerprint(snapshot));
  KIV_TRY_ASSIGN(const std::string manifest, write_snapshot_manifest(snapshot));
  KIV_TRY(platform::flush_file_system(output));
  KIV_TRY(write_new_file(output / std::string(kManifestName), manifest));

  return SealedBackup{output, std::move(snapshot)};
}

}  // namespace kiv::runtime::runtime_snapshot

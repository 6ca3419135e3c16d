#include "runtime/runtime_snapshot/snapshot_check.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "platform/system_error.hpp"
#include "runtime/program_version.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "source/access/exact_read.hpp"
#include "source/locator/snapshot.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/migrations.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {
namespace {

namespace fs = std::filesystem;

core::Status check_manifest_rules(const Snapshot& snapshot) {
  constexpr std::string_view kAltered = "unsupported or altered snapshot manifest";
  // A backup of an older schema is as sound as the store it was taken of: its
  // database is upgraded when it is opened, as that store would have been.
  const bool supported_schema = snapshot.schema_version == kSnapshotSchemaVersion ||
                                store::schema::upgrades_from(snapshot.schema_version);
  if (snapshot.version != kFormatVersion || !supported_schema) return core::fail(conflict(kAltered));
  KIV_TRY_ASSIGN(std::string seal, seal_fingerprint(snapshot));
  if (seal != snapshot.fingerprint) return core::fail(conflict(kAltered));
  return {};
}

// The payloads in check order: database, programs, runtime files, sources.
core::Result<std::vector<const Blob*>> payload_list(const Snapshot& snapshot) {
  if (snapshot.database.path != kDatabasePayload || snapshot.program.binary.path != kProgramPayload ||
      (snapshot.companion && snapshot.companion->binary.path != kCompanionPayload))
    return core::fail(conflict("invalid snapshot payload layout"));
  std::vector<const Blob*> payloads = {&snapshot.database, &snapshot.program.binary};
  if (snapshot.companion) payloads.push_back(&snapshot.companion->binary);
  for (const auto& [name, blob] : snapshot.runtime_files) {
    KIV_TRY(check_relative_name(name));
    if (is_excluded_runtime_name(name) || blob.path != "runtime/" + name)
      return core::fail(conflict("invalid runtime file binding"));
    payloads.push_back(&blob);
  }
  if (!snapshot.runtime_files.contains(std::string(kProjectConfiguration)))
    return core::fail(conflict("snapshot has no project configuration"));
  for (const SourceCopy& copy : snapshot.sources) {
    if (copy.content.path != "sources/" + copy.source.id + ".bin")
      return core::fail(conflict("source payload binding differs"));
    payloads.push_back(&copy.content);
  }
  return payloads;
}

core::Status check_payloads(const fs::path& directory, const std::vector<const Blob*>& payloads) {
  std::set<std::string> seen;
  uint64_t total = 0;
  for (const Blob* blob : payloads) {
    // The database is streamed wherever it is read; the other payloads are read whole somewhere. Its
    // descriptor here is this process's own: the sealed database is opened as immutable, and so holds no
    // lock that closing the descriptor would release.
    const bool streamed = blob->path == kDatabasePayload;
    if (!streamed && blob->bytes > kPayloadCap)
      return core::fail(core::Error::invalid_input("snapshot payload exceeds file cap"));
    if (!seen.insert(blob->path).second) return core::fail(conflict("duplicate snapshot payload"));
    if (!streamed) total += blob->bytes;
    if (total > kTotalCap || seen.size() > kMaxPayloads)
      return core::fail(core::Error::invalid_input("snapshot exceeds total size/file cap"));
    KIV_TRY(verify_streamed_payload(directory, *blob));
  }
  return {};
}

// A Git source may have been read at another commit than its ref names now,
// but always at the registered path.
bool locator_observed(const std::string& registered, const std::string& observed) {
  constexpr std::string_view kGit = "git://";
  if (!registered.starts_with(kGit)) return observed == registered;
  if (!observed.starts_with(kGit)) return false;
  const size_t a = registered.find(':', kGit.size());
  const size_t b = observed.find(':', kGit.size());
  return a != std::string::npos && b != std::string::npos &&
         registered.substr(a + 1) == observed.substr(b + 1);
}

core::Status check_source_copies(const fs::path& directory, const Snapshot& snapshot) {
  for (const SourceCopy& copy : snapshot.sources) {
    KIV_TRY_ASSIGN(std::string bytes, read_verified_payload(directory, copy.content));
    source::locator::SourceSnapshot observed{
        .locator = copy.observed_locator, .fingerprint = copy.source.fingerprint, .bytes = std::move(bytes)};
    if (!locator_observed(copy.source.locator, copy.observed_locator) ||
        !source::locator::review_matches_snapshot(observed))
      return core::fail(conflict("source bytes or resolved locator differ from recorded fingerprint"));
  }
  return {};
}

// The sealed database read in place (a file no one writes), or upgraded on a copy on disk when older,
// with its diagnosis running beside the checks that come before it: the integrity check reads every page
// and index entry, as the digest of the payloads reads every byte. Both are opened before those checks
// and their failures told only where the database's own checks stand.
struct OpenedDatabase {
  core::Result<store::opening::CopyInPlace> copy;
  std::optional<store::opening::DiagnosisBeside> diagnosis;  // of the copy, when it opened
};

void open_database_copy(const fs::path& directory, OpenedDatabase& out) {
  out.copy = store::opening::open_copy_in_place(directory / std::string(kDatabasePayload),
                                                store::opening::InPlace::Immutable);
  if (out.copy) out.diagnosis.emplace(out.copy->store);
}

core::Result<store::opening::CopyInPlace> check_database_copy(const fs::path& directory,
                                                              const Snapshot& snapshot,
                                                              OpenedDatabase& opened) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal", "-restore.pending"}) {
    KIV_TRY_ASSIGN(bool exists,
                   entry_exists(directory / (std::string(kDatabasePayload) + std::string(suffix))));
    if (exists) return core::fail(conflict("sealed database must not have sidecars or a pending restore"));
  }
  KIV_TRY_ASSIGN(store::opening::CopyInPlace copy, std::move(opened.copy));
  if (copy.schema_version != snapshot.schema_version)
    return core::fail(
        core::Error::storage(fmt::format("database is at schema {}, not the schema {} it was recorded at",
                                         copy.schema_version, snapshot.schema_version)));
  store::opening::StoreHandle& database = copy.store;
  const auto differs = [] {
    return core::fail(conflict("database identity, history or source bindings differ from snapshot"));
  };
  // The sealed database is held to the manifest as both recorded the project: the folder they name may
  // have moved or gone since, and a check asks nothing of it.
  core::Result<store::sources::ProjectRecord> project =
      store::sources::find_project_by_id(database, snapshot.project_id);
  if (!project && project.error().kind == core::ErrorKind::NotFound) return differs();
  if (!project) return core::fail(project.error());
  KIV_TRY_ASSIGN(auto diagnosis, opened.diagnosis->verdict());
  if (!diagnosis.ok || project->root != snapshot.project_root ||
      project->project_revision != snapshot.project_revision)
    return differs();
  KIV_TRY_ASSIGN(std::string fingerprint, source::snapshot::source_state_fingerprint(database, project->id));
  if (fingerprint != snapshot.source_state_fingerprint) return differs();
  KIV_TRY_ASSIGN(auto rows, store::sources::list_active_sources(database, project->id));
  if (rows.size() != snapshot.sources.size()) return differs();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!core::json::json_equal(core::codec::to_json(rows[i]),
                                core::codec::to_json(snapshot.sources[i].source)))
      return differs();
  }
  return copy;
}

// Whether `directory`, which has no manifest, holds nothing but what a
// backup writes before its manifest: the payload folders and the manifest's
// staged file. Anything else there is not a backup at all.
bool unsealed_backup_layout(const fs::path& directory) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool payloads = name == "program" || name == "runtime" || name == "sources";
    const bool staged_manifest = name.starts_with(std::string(kManifestName) + "-") && name.ends_with(".tmp");
    if (!payloads && !staged_manifest) return false;
  }
  return !ec;
}

// The refusal of a backup directory without a manifest: a backup that stopped
// before it was sealed is said to be one, with what to do.
core::Status refuse_unsealed_backup(const fs::path& directory) {
  KIV_TRY_ASSIGN(const bool sealed, entry_exists(directory / std::string(kManifestName)));
  if (sealed || !unsealed_backup_layout(directory)) return {};
  return core::fail(core::Error::source_unavailable(fmt::format(
      "{}: unfinished backup: it has no {} seal, so it was stopped before it was complete; delete this "
      "directory and run `kiv runtime backup` again",
      source::access::path_label(directory), kManifestName)));
}

}  // namespace

core::Result<CheckedSnapshot> verify_snapshot(const fs::path& backup) {
  std::error_code ec;
  fs::path directory = fs::canonical(backup, ec);
  if (ec) return core::fail(platform::io_error(source::access::path_label(backup), ec.value()));
  KIV_TRY(source::access::open_exact_directory(directory));
  KIV_TRY(refuse_unsealed_backup(directory));
  KIV_TRY_ASSIGN(std::string text, read_bounded_file(directory / std::string(kManifestName), kManifestCap));
  KIV_TRY_ASSIGN(Snapshot snapshot, read_snapshot_manifest(text));
  KIV_TRY(check_manifest_rules(snapshot));
  KIV_TRY_ASSIGN(std::vector<const Blob*> payloads, payload_list(snapshot));
  OpenedDatabase opened;
  open_database_copy(directory, opened);
  KIV_TRY(check_payloads(directory, payloads));
  KIV_TRY(check_source_copies(directory, snapshot));
  KIV_TRY_ASSIGN(store::opening::CopyInPlace database, check_database_copy(directory, snapshot, opened));
  return CheckedSnapshot{std::move(directory), std::move(snapshot), std::move(database.upgraded_in),
                         std::move(database.store)};
}

core::Result<RuntimeInventory> check_backup_binding(const fs::path& root, const fs::path& state_directory,
                                                    const Snapshot& snapshot,
                                                    store::opening::StoreHandle& snapshot_database,
                                                    const std::optional<std::string>& restore_id) {
  // A folder moved since the backup (or another project's folder) is told so, and what serves it.
  if (fs::path(snapshot.project_root) != root)
    return core::fail(conflict(fmt::format(
        "restore is bound to the original canonical project root: this backup was sealed for {}, not for {}; "
        "a backup restores only at the root it was sealed for: a project moved or copied since is backed up "
        "again at its new root (`kiv runtime backup --output DIR`)",
        snapshot.project_root, root.string())));
  KIV_TRY_ASSIGN(Program running, executing_program());
  // The program that made a backup of an older schema cannot open the store
  // this one has upgraded; this one upgrades what it restores.
  const bool older_schema = snapshot.schema_version < kSnapshotSchemaVersion;
  if (!older_schema && (running.binary.sha256 != snapshot.program.binary.sha256 ||
                        snapshot.program.version != kProgramVersion))
    return core::fail(
        conflict("executing CLI differs from backup; explicitly run the retained matching executable"));
  if (snapshot.companion && !older_schema) {
    KIV_TRY_ASSIGN(const Blob companion,
                   stream_regular_file(snapshot.companion->original_path, std::string(kCompanionPayload)));
    if (companion.sha256 != snapshot.companion->binary.sha256)
      return core::fail(conflict("companion executable no longer matches its backup binding"));
  }
  RuntimeInventory inventory;
  uint64_t total = 0;
  KIV_TRY(walk_runtime_directory(state_directory, state_directory, restore_id, inventory, total));
  for (const auto& [name, blob] : snapshot.runtime_files) {
    auto found = inventory.find(name);
    bool same = found != inventory.end() && found->second == blob;
    if (found == inventory.end() && is_left_out_of_backup(name)) {
      // A backup older than that rule holds a restore's rollback copy: it is compared alone.
      auto now = stream_regular_file(state_directory / name, blob.path);
      same = now && *now == blob;
    }
    if (!same)
      return core::fail(conflict("known runtime/configuration file changed or is missing: " + name +
                                 "; restore never overwrites it"));
  }
  KIV_TRY_ASSIGN(SourceCapture capture, capture_sources(snapshot_database, root));
  if (capture.source_state_fingerprint != snapshot.source_state_fingerprint)
    return core::fail(conflict("authoritative sources no longer match backup"));
  RuntimeInventory additional;
  for (auto& [name, blob] : inventory) {
    if (!snapshot.runtime_files.contains(name)) additional.emplace(name, std::move(blob));
  }
  return additional;
}

}  // namespace kiv::runtime::runtime_snapshot

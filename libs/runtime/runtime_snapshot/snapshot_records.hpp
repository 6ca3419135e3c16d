// The records of a runtime snapshot and of a restore: the manifest
// `snapshot.json` (Snapshot with its Program, Blob and SourceCopy members)
// and the journal `receipt.json` of one restore (RestoreJournal), with the
// rules every runtime subcommand reads them by.
//
// Three JSON forms, never mixed: the files are written member by member in
// declared order (pretty, no final line feed); printed results are values
// whose keys come out sorted; the seal and the preview fingerprint hash the
// compact canonical text of the value (keys sorted at every depth).
//
// The seal is an unkeyed SHA-256: it shows that a manifest changed, not who
// changed it. Backup storage has to be trusted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/records/source_record.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::runtime::runtime_snapshot {

inline constexpr uint32_t kFormatVersion = 1;
// A snapshot holds a store of the schema this program writes, and only such a one is restored.
inline constexpr int64_t kSnapshotSchemaVersion = store::schema::kSchemaVersion;

inline constexpr std::string_view kManifestName = "snapshot.json";
inline constexpr std::string_view kDatabasePayload = "runtime/state.db";
inline constexpr std::string_view kProgramPayload = "program/kiv.exe";
inline constexpr std::string_view kCompanionPayload = "program/kiv-mcp.exe";
inline constexpr std::string_view kCompanionVersion = "caller-selected; bytes verified";
inline constexpr std::string_view kProjectConfiguration = "project.toml";
// Held outside every snapshot: the object-store secrets would be copied in
// clear, and a key rotation would block every later restore.
inline constexpr std::string_view kCredentialsName = "workspace-credentials.json";

inline constexpr std::string_view kTraversalMessage = "snapshot paths must be relative without traversal";

inline constexpr uint64_t kManifestCap = 16777216;
inline constexpr uint64_t kPayloadCap = 268435456;
inline constexpr uint64_t kTotalCap = 1073741824;
inline constexpr uint64_t kMaxPayloads = 10000;

// One file of a snapshot or restore directory: its relative path, content
// fingerprint ("sha256:" + hex) and length.
struct Blob {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  bool operator==(const Blob&) const = default;
};

// A retained executable: where it was copied from, its version text, its copy.
struct Program {
  std::string original_path;
  std::string version;
  Blob binary;
  bool operator==(const Program&) const = default;
};

// One registered source's bytes as read at capture.
struct SourceCopy {
  store::records::Source source;
  std::string observed_locator;
  Blob content;
  bool operator==(const SourceCopy&) const = default;
};

// The manifest `snapshot.json`.
struct Snapshot {
  uint32_t version = kFormatVersion;
  std::string id;  // ULID
  int64_t created_at = 0;
  std::string project_root;
  std::string project_id;  // ULID
  uint64_t project_revision = 0;
  int64_t schema_version = kSnapshotSchemaVersion;
  Program program;
  std::optional<Program> companion;
  std::optional<std::string> caller_source_sha;
  std::string source_state_fingerprint;
  std::vector<SourceCopy> sources;
  std::map<std::string, Blob> runtime_files;  // name relative to .kiv -> "runtime/<name>"
  Blob database;
  std::string fingerprint;  // the seal
  bool operator==(const Snapshot&) const = default;
};

// The four database files of a state directory and what each held (null: absent).
using DatabaseInventory = std::map<std::string, std::optional<Blob>>;
// The table order of the database files; the last three are the sidecars.
inline constexpr std::string_view kDatabaseFiles[] = {"state.db", "state.db-wal", "state.db-shm",
                                                      "state.db-journal"};

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseCompleted = "completed";

// The journal `restores/<id>/receipt.json` of one restore.
struct RestoreJournal {
  uint32_t version = kFormatVersion;
  std::string id;  // ULID, also the restore directory's name and the marker's content
  std::string phase;
  int64_t created_at = 0;
  std::string project_root;
  std::string project_id;  // ULID
  std::string backup;
  std::string backup_fingerprint;
  core::Json preview;
  DatabaseInventory before_database;
  std::map<std::string, Blob> rollback;  // name -> "rollback/<name>" in the restore directory
  uint64_t restored_revision = 0;
  bool operator==(const RestoreJournal&) const = default;
};

// The fingerprint of a value's compact canonical text (keys sorted at every depth).
core::Result<std::string> value_fingerprint(const core::Json& value);

// The seal: the value fingerprint of the manifest with an empty `fingerprint`.
core::Result<std::string> seal_fingerprint(const Snapshot& snapshot);

// The bytes of `snapshot.json`: declared order, two-space indent, no final line feed.
core::Result<std::string> write_snapshot_manifest(const Snapshot& snapshot);
// The manifest as a value (keys sorted wherever it is printed).
core::Result<core::Json> serialize_snapshot_manifest(const Snapshot& snapshot);
// Reads `snapshot.json` (Json errors with the reader's message).
core::Result<Snapshot> read_snapshot_manifest(std::string_view text);

// The bytes of `receipt.json`, and its reader.
core::Result<std::string> write_restore_journal_text(const RestoreJournal& journal);
core::Result<RestoreJournal> restore_journal_from_json(std::string_view text);
// The journal as a value; null without one.
core::Json restore_journal_to_value(const std::optional<RestoreJournal>& journal);

// A `.kiv`-relative name ("/" separators) that is never a runtime file: the
// store and its companions (the refresh's file versions among them), any
// lock, the workspace credentials, and with a restore id the directory of
// that restore.
bool is_excluded_runtime_name(std::string_view name, const std::optional<std::string>& restore_id = {});

// A runtime file that a backup leaves out: the rollback copies and the staged
// database of any restore ("restores/<id>/rollback/..." and
// "restores/<id>/candidate.db..."). They are whole stores, which no restore
// takes from a backup (it puts back the store alone and overwrites no runtime
// file) and which every later backup would carry again; the restore's journal
// "receipt.json" is captured. A manifest that holds them (an older backup)
// stays valid.
bool is_left_out_of_backup(std::string_view name);

bool same_optional_blob(const std::optional<Blob>& a, const std::optional<Blob>& b);

// RuleViolation "snapshot paths must be relative without traversal" unless
// `name` is non-empty and made of plain names ("/" and "\" both separate; no
// root, no drive or share prefix, no "." or "..").
core::Result<std::string> check_relative_name(std::string_view name);

// `Blob` of bytes found at `path`.
Blob blob_of_bytes(std::string path, std::string_view bytes);

}  // namespace kiv::runtime::runtime_snapshot

namespace kiv::core::codec {
KIV_RECORD(runtime::runtime_snapshot::Blob);
KIV_RECORD(runtime::runtime_snapshot::Program);
KIV_RECORD(runtime::runtime_snapshot::SourceCopy);
KIV_RECORD(runtime::runtime_snapshot::Snapshot);
KIV_RECORD(runtime::runtime_snapshot::RestoreJournal);
}  // namespace kiv::core::codec

/*
 * Turns the snapshot and restore records into JSON and back, fingerprints them, and judges
 * relative names by their text alone, without touching the file system. The layouts at the top
 * tell the codec which fields a record has, and the functions below rely on them. Records pass a
 * UTF-8 check before they become a fingerprint or a manifest or journal text, and decoding
 * failures come back as Json errors.
 */
#include "runtime/runtime_snapshot/snapshot_records.hpp"

#include <cctype>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "source/indexer/file_versions.hpp"

namespace kiv::core::codec {
KIV_RECORD_LAYOUT(runtime::runtime_snapshot::Blob,
                  .fields = {field<&R::path>(), field<&R::sha256>(), field<&R::bytes>()});
KIV_RECORD_LAYOUT(runtime::runtime_snapshot::Program,
                  .fields = {field<&R::original_path>(), field<&R::version>(), field<&R::binary>()});
KIV_RECORD_LAYOUT(runtime::runtime_snapshot::SourceCopy,
                  .fields = {field<&R::source>(), field<&R::observed_locator>(), field<&R::content>()});
// The seal is computed over this layout, so adding, removing or renaming a field changes the
// fingerprint of an otherwise equal snapshot.
KIV_RECORD_LAYOUT(runtime::runtime_snapshot::Snapshot,
                  .fields = {field<&R::version>(), field<&R::id, AsUlid>(), field<&R::created_at>(),
                             field<&R::project_root>(), field<&R::project_id, AsUlid>(),
                             field<&R::project_revision>(), field<&R::schema_version>(), field<&R::program>(),
                             field<&R::companion>(), field<&R::caller_source_sha>(),
                             field<&R::source_state_fingerprint>(), field<&R::sources>(),
                             field<&R::runtime_files>(), field<&R::database>(), field<&R::fingerprint>()});
// The order matters: it is the key order of the written receipt and the order in which values are
// matched when a receipt is an array.
KIV_RECORD_LAYOUT(runtime::runtime_snapshot::RestoreJournal,
                  .fields = {
                      field<&R::version>(), field<&R::id, AsUlid>(), field<&R::phase>(),
                      field<&R::created_at>(), field<&R::project_root>(), field<&R::project_id, AsUlid>(),
                      field<&R::backup>(), field<&R::backup_fingerprint>(), field<&R::preview>(),
                      field<&R::before_database>(), field<&R::rollback>(), field<&R::restored_revision>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::runtime_snapshot {
namespace {

// Paths are texts in every record; one that is not UTF-8 cannot be written as JSON.
core::Status require_utf8(const core::Json& value) {
  if (!core::json::texts_are_utf8(value))
    return core::fail(core::Error::json("path contains invalid UTF-8 characters"));
  return {};
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Hashes the compact form, so the indentation of a stored manifest has no effect on its
// fingerprint.
core::Result<std::string> value_fingerprint(const core::Json& value) {
  KIV_TRY(require_utf8(value));
  return core::hash::sha256_fingerprint(core::json::compact(value));
}

// A fingerprint cannot cover itself, so the field is cleared in a copy before hashing. A sealed
// snapshot and the same one not yet sealed therefore give the same result, and the caller's record
// is untouched.
core::Result<std::string> seal_fingerprint(const Snapshot& snapshot) {
  Snapshot unsealed = snapshot;
  unsealed.fingerprint.clear();
  return value_fingerprint(core::codec::to_json(unsealed));
}

// The record is encoded twice: once as a value that can be checked for UTF-8, then as the indented
// text that is returned.
core::Result<std::string> write_snapshot_manifest(const Snapshot& snapshot) {
  KIV_TRY(require_utf8(core::codec::to_json(snapshot)));
  return core::codec::to_pretty_text(snapshot);
}

core::Result<core::Json> serialize_snapshot_manifest(const Snapshot& snapshot) {
  core::Json value = core::codec::to_json(snapshot);
  KIV_TRY(require_utf8(value));
  return value;
}

core::Result<Snapshot> read_snapshot_manifest(std::string_view text) {
  auto read = core::codec::read_text<Snapshot>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  return std::move(*read);
}

core::Result<std::string> write_restore_journal_text(const RestoreJournal& journal) {
  KIV_TRY(require_utf8(core::codec::to_json(journal)));
  return core::codec::to_pretty_text(journal);
}

core::Result<RestoreJournal> restore_journal_from_json(std::string_view text) {
  auto read = core::codec::read_text<RestoreJournal>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  return std::move(*read);
}

// No journal becomes an explicit JSON null. Unlike the writers, this makes no UTF-8 check.
core::Json restore_journal_to_value(const std::optional<RestoreJournal>& journal) {
  return journal ? core::codec::to_json(*journal) : core::Json(nullptr);
}

bool is_excluded_runtime_name(std::string_view name, const std::optional<std::string>& restore_id) {
  if (name == "state.db") return true;
  // The refresh's file versions are this machine's cache, rewritten as files change.
  for (std::string_view suffix :
       {std::string_view("-wal"), std::string_view("-shm"), std::string_view("-journal"),
        std::string_view("-restore.pending"), source::indexer::kFileVersionsSuffix}) {
    // The 8 is the length of `state.db`. Requiring the exact total length keeps anything from
    // standing between the two parts: `state.db-wal` has 8 + 4 characters and matches,
    // `state.db-old-wal` does not.
    if (name.size() == 8 + suffix.size() && name.starts_with("state.db") && name.ends_with(suffix))
      return true;
  }
  if (name.ends_with(".lock")) return true;
  if (name == kCredentialsName) return true;
  if (restore_id) {
    // The closing slash keeps an id from matching a longer folder name that begins with it. Other
    // restores are not excluded by this rule.
    const std::string prefix = "restores/" + *restore_id + "/";
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// For `restores/X/rollback/state.db` the part after the id is `rollback/state.db`, so it is left
// out; `restores/X/receipt.json` stays in. The candidate test has no closing slash, so
// `candidate.db-wal` is left out too.
bool is_left_out_of_backup(std::string_view name) {
  constexpr std::string_view kRestores = "restores/";
  if (!name.starts_with(kRestores)) return false;
  const std::string_view rest = name.substr(kRestores.size());
  const size_t slash = rest.find('/');
  // An empty id, or a file directly under `restores/`, belongs to no single restore and is kept.
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view inside = rest.substr(slash + 1);
  return inside.starts_with("rollback/") || inside.starts_with("candidate.db");
}

// Two absent files count as the same; an absent and a present one differ.
bool same_optional_blob(const std::optional<Blob>& a, const std::optional<Blob>& b) {
  return a == b;
}

// Returns the name unchanged when accepted; nothing is normalized. Both slash kinds separate
// components on every platform, so `a\..\b` is refused like `a/../b`.
core::Result<std::string> check_relative_name(std::string_view name) {
  const auto refuse = [] { return core::fail(core::Error::rule_violation(std::string(kTraversalMessage))); };
  if (name.empty() || is_separator(name.front())) return refuse();
  // A drive prefix stays a refusal on every platform: the format is portable.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    return refuse();
  bool any = false;
  size_t i = 0;
  // Components are compared whole, so `..a` passes while `a/..` is refused. Empty ones, as in
  // `a//b` or after a trailing slash, are tolerated. Since i moves past the separator, the bound
  // includes the size itself, and the last round ends the loop with i at size + 1.
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !is_separator(name[j])) ++j;
    const std::string_view component = name.substr(i, j - i);
    if (component == "." || component == "..") return refuse();
    if (!component.empty()) any = true;
    i = j + 1;
  }
  if (!any) return refuse();
  return std::string(name);
}

// The path is recorded as given, without check_relative_name; the digest and size both come from
// `bytes`.
Blob blob_of_bytes(std::string path, std::string_view bytes) {
  return Blob{
      .path = std::move(path), .sha256 = core::hash::sha256_fingerprint(bytes), .bytes = bytes.size()};
}

}  // namespace kiv::runtime::runtime_snapshot

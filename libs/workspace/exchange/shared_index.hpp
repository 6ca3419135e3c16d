// The shared index and the layout of a project's objects in the store: one
// manifest object mirrored by one pointer object per path, write-once content
// objects, and hand-off objects. The manifest is committed by a conditional
// write, the only arbiter between machines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

inline constexpr size_t kMaxIndexEntries = 10000;

struct ManifestEntry {
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> pushed_by;
  std::optional<int64_t> pushed_at;

  bool operator==(const ManifestEntry&) const = default;
};

// The manifest object as written.
struct WorkspaceManifest {
  uint32_t schema = 1;
  std::string project_key;
  uint64_t revision = 1;
  int64_t updated_at = 0;
  std::string updated_by;
  std::map<std::string, ManifestEntry> files;
};

// A per-file pointer (`current.json`), as written.
struct FilePointer {
  uint32_t schema = 1;
  std::string sha256;
  uint64_t size = 0;
  std::optional<std::string> pushed_by;
  std::optional<int64_t> pushed_at;
};

enum class IndexSource : uint8_t { Manifest, Pointers };

// The index as read.
struct SharedIndex {
  std::optional<uint64_t> revision;
  // The ETag the manifest was read with; none when rebuilt from the pointers.
  std::optional<std::string> etag;
  IndexSource source = IndexSource::Pointers;
  std::map<std::string, ManifestEntry> files;
};

struct IndexDrift {
  std::string path;
  std::string manifest;
  std::string pointer;
};

struct IndexReport {
  uint64_t manifest_files = 0;
  uint64_t pointer_files = 0;
  std::vector<IndexDrift> drift;
  uint64_t drift_count = 0;
};

// ---- keys -------------------------------------------------------------------

std::string manifest_key(std::string_view project_key);
std::string files_prefix(std::string_view project_key);
std::string handoffs_prefix(std::string_view project_key);
std::string pointer_key(std::string_view project_key, std::string_view path);
std::string content_key(std::string_view project_key, std::string_view path, std::string_view sha256);
std::string handoff_key(std::string_view project_key, std::string_view host, std::string_view name);
// The decoded path of a pointer key, none for any other key.
std::optional<std::string> parse_pointer_key(std::string_view project_key, std::string_view key);
// The decoded host and name (ending kept) of a hand-off key, none for any other key.
std::optional<std::pair<std::string, std::string>> parse_handoff_key(std::string_view project_key,
                                                                     std::string_view key);

// "manifest" or "pointers".
std::string_view index_source_name(IndexSource source);
// "cas" when the store compares and swaps, else "guarded".
std::string_view commit_mode(const state::ExchangeContext& context);
std::string describe_store(const state::ExchangeContext& context);
uint64_t store_request_count(const state::ExchangeContext& context);
// "{subject}: {error}", the warning a store failure that does not end the run becomes.
std::string store_warning(std::string_view subject, const core::Error& error);
// The first 12 characters of a digest, or "" for none.
std::string short_digest(const std::optional<std::string>& digest);

// ---- reading and writing ----------------------------------------------------

core::Status check_index_entry(std::string_view path, const ManifestEntry& entry);
core::Result<SharedIndex> read_index(const state::ExchangeContext& context, bool pointers_only);
core::Result<SharedIndex> read_pointer_mirror(const state::ExchangeContext& context);
// True when this call's manifest is now the stored one.
core::Result<bool> write_manifest(const state::ExchangeContext& context, const SharedIndex& read,
                                  const std::map<std::string, ManifestEntry>& files);
// None, or a warning "{path}: {error}" when the store refused.
core::Result<std::optional<std::string>> write_pointer(const state::ExchangeContext& context,
                                                       const std::string& path, const ManifestEntry& entry);
core::Result<std::optional<std::string>> delete_pointer(const state::ExchangeContext& context,
                                                        const std::string& path);
// True when this call stored the object, false when the same bytes were there.
core::Result<bool> put_content_object(const state::ExchangeContext& context, std::string_view path,
                                      std::string_view bytes, std::string_view sha256);
struct ContentUpload {
  std::string_view path;
  std::string_view bytes;
  std::string_view sha256;
};
// put_content_object for every upload as one store batch: the answers in
// upload order, or the first failure in that order.
core::Result<std::vector<bool>> put_content_objects(const state::ExchangeContext& context,
                                                    std::span<const ContentUpload> uploads);
// write_pointer for every entry as one store batch: a warning or none per entry, in order.
std::vector<std::optional<std::string>> write_pointers(
    const state::ExchangeContext& context, std::span<const std::pair<std::string, ManifestEntry>> entries);
// Of the entries, those whose pointer is missing, unreadable or says anything
// else, read as one store batch; a store failure is returned.
core::Result<std::vector<std::pair<std::string, ManifestEntry>>> stale_pointers(
    const state::ExchangeContext& context, std::span<const std::pair<std::string, ManifestEntry>> entries);
core::Result<bool> content_object_missing(const state::ExchangeContext& context, std::string_view path,
                                          std::string_view sha256);
core::Result<std::optional<std::string>> fetch_content_object(const state::ExchangeContext& context,
                                                              std::string_view path, std::string_view sha256);
core::Result<IndexReport> verify_index(const state::ExchangeContext& context);

// The manifest commit with at most three attempts, shared by publish and drop.
// `next_files` builds the files to commit from the current index; after a lost
// attempt the index is read again and `recheck` is told of it, answering
// whether anything is left to commit.
enum class CommitOutcome : uint8_t { Committed, NothingLeft, Contended };
template <class NextFiles, class Recheck>
core::Result<CommitOutcome> commit_with_retries(const state::ExchangeContext& context, SharedIndex& index,
                                                NextFiles next_files, Recheck recheck) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    KIV_TRY_ASSIGN(bool committed, write_manifest(context, index, next_files(index)));
    if (committed) return CommitOutcome::Committed;
    KIV_TRY_ASSIGN(index, read_index(context, false));
    if (!recheck(index)) return CommitOutcome::NothingLeft;
    if (attempt == kAttempts) return CommitOutcome::Contended;
  }
}

}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {
KIV_RECORD(workspace::exchange::ManifestEntry);
KIV_RECORD(workspace::exchange::WorkspaceManifest);
KIV_RECORD(workspace::exchange::FilePointer);
KIV_RECORD(workspace::exchange::IndexDrift);
KIV_RECORD(workspace::exchange::IndexReport);
}  // namespace kiv::core::codec

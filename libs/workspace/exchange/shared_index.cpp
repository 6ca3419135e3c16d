/*
 * Keeps the index of shared files in an object store and reads it back. One manifest object holds
 * the whole index under a revision, and a small pointer object per file repeats its entry.
 * read_index takes the manifest, or gathers the pointers when there is none, and checks each entry
 * before handing out a SharedIndex. That value carries the etag write_manifest needs to notice a
 * commit made since the read. File content lies in objects named by path and digest, which are
 * created but not overwritten. Failed pointer writes come back as warnings, failed content and
 * manifest writes as errors.
 */
#include "workspace/exchange/shared_index.hpp"

#include <fmt/format.h>

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "workspace/backend/local_files.hpp"
#include "workspace/backend/worker_pool.hpp"
#include "workspace/exchange/cancel_flag.hpp"
#include "workspace/path_rules/path_rules.hpp"
#include "workspace/sigv4/encoding.hpp"

namespace kiv::workspace::exchange {
namespace {

// The manifest as read: only what the index needs; other members are passed over.
struct StoredManifest {
  uint32_t schema = 0;
  std::string project_key;
  // Handed on as read; when it is empty, write_manifest numbers the next revision 1.
  std::optional<uint64_t> revision;
  std::map<std::string, ManifestEntry> files;
};

}  // namespace
}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {

using workspace::exchange::FilePointer;
using workspace::exchange::IndexDrift;
using workspace::exchange::IndexReport;
using workspace::exchange::ManifestEntry;
using workspace::exchange::StoredManifest;
using workspace::exchange::WorkspaceManifest;

// Declared here because the type belongs to this file's unnamed namespace.
KIV_RECORD(StoredManifest);

// Reads pointer bodies as well as manifest entries: a pointer has a schema member that an entry
// lacks, and Unknown::Skip passes over it.
KIV_RECORD_LAYOUT(ManifestEntry, .name = "struct ManifestEntry", .unknown = Unknown::Skip,
                  .fields = {field<&R::sha256>(), field<&R::size>().defaulted(),
                             field<&R::pushed_by>().omit_when_absent(),
                             field<&R::pushed_at>().omit_when_absent()});
// Passes over updated_at and updated_by, which the written form has and the index does not need. A
// manifest without files reads as an empty index.
KIV_RECORD_LAYOUT(StoredManifest, .name = "struct Manifest", .unknown = Unknown::Skip,
                  .fields = {field<&R::schema>(), field<&R::project_key>(), field<&R::revision>(),
                             field<&R::files>().defaulted()});
// The written form of what StoredManifest reads back. The members both list must keep the same
// names, or this code could not read its own manifests.
KIV_RECORD_LAYOUT(WorkspaceManifest,
                  .fields = {field<&R::schema>(), field<&R::project_key>(), field<&R::revision>(),
                             field<&R::updated_at>(), field<&R::updated_by>(), field<&R::files>()});
// Member names have to match those of ManifestEntry, since read_pointer_mirror and stale_pointers
// parse these bodies as entries.
KIV_RECORD_LAYOUT(FilePointer, .fields = {field<&R::schema>(), field<&R::sha256>(), field<&R::size>(),
                                          field<&R::pushed_by>().omit_when_absent(),
                                          field<&R::pushed_at>().omit_when_absent()});
KIV_RECORD_LAYOUT(IndexDrift, .fields = {field<&R::path>(), field<&R::manifest>(), field<&R::pointer>()});
KIV_RECORD_LAYOUT(IndexReport, .fields = {field<&R::manifest_files>(), field<&R::pointer_files>(),
                                          field<&R::drift>(), field<&R::drift_count>()});

}  // namespace kiv::core::codec

namespace kiv::workspace::exchange {
namespace {

// Used for malformed data in the store too: a broken manifest or pointer has to surface as an
// error and not pass for an empty index.
core::Error unavailable(std::string text) {
  return core::Error::source_unavailable(std::move(text));
}

}  // namespace

std::string store_warning(std::string_view subject, const core::Error& error) {
  return fmt::format("{}: {}", subject, error.display());
}

// The project key goes in as it stands, while paths, hosts and handoff names are encoded, so it
// must already be fit for use in a key.
std::string manifest_key(std::string_view project_key) {
  return fmt::format("projects/{}/manifest.json", project_key);
}

// parse_pointer_key cuts this prefix off by its length, so the closing slash has to be part of it.
std::string files_prefix(std::string_view project_key) {
  return fmt::format("projects/{}/files/", project_key);
}

// Lies beside files/ and not under it, so that listing the pointers does not return handoffs.
std::string handoffs_prefix(std::string_view project_key) {
  return fmt::format("projects/{}/handoffs/", project_key);
}

// Encoding folds the path into one key segment: notes/b.md in project k becomes
// projects/k/files/notes%2Fb.md/current.json.
std::string pointer_key(std::string_view project_key, std::string_view path) {
  return fmt::format("{}{}/current.json", files_prefix(project_key), sigv4::uri_encode(path));
}

// Shares the folder of the file's pointer. New content gets a new key, so older versions stay as
// they are, and a digest can never spell current.json.
std::string content_key(std::string_view project_key, std::string_view path, std::string_view sha256) {
  return fmt::format("{}{}/{}", files_prefix(project_key), sigv4::uri_encode(path), sha256);
}

std::string handoff_key(std::string_view project_key, std::string_view host, std::string_view name) {
  return fmt::format("{}{}/{}.json", handoffs_prefix(project_key), sigv4::uri_encode(host),
                     sigv4::uri_encode(name));
}

std::optional<std::string> parse_pointer_key(std::string_view project_key, std::string_view key) {
  std::string prefix = files_prefix(project_key);
  constexpr std::string_view kSuffix = "/current.json";
  // The size test stops prefix and suffix from sharing a slash. For project k,
  // projects/k/files/current.json has 29 characters and passes both other tests, but prefix and
  // suffix need 17 + 13 = 30. Without the test the length below would wrap around and
  // "current.json" would come out as a path. Content objects fail on the suffix.
  if (!key.starts_with(prefix) || !key.ends_with(kSuffix) || key.size() < prefix.size() + kSuffix.size())
    return std::nullopt;
  return sigv4::percent_decode(key.substr(prefix.size(), key.size() - prefix.size() - kSuffix.size()));
}

std::optional<std::pair<std::string, std::string>> parse_handoff_key(std::string_view project_key,
                                                                     std::string_view key) {
  std::string prefix = handoffs_prefix(project_key);
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  size_t slash = rest.find('/');
  // Refuses a key without a host part, without a name, or without a slash between the two.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  // The name keeps the .json ending that handoff_key appended; it is not cut off here.
  return std::pair{sigv4::percent_decode(rest.substr(0, slash)),
                   sigv4::percent_decode(rest.substr(slash + 1))};
}

std::string_view index_source_name(IndexSource source) {
  return source == IndexSource::Manifest ? "manifest" : "pointers";
}

// Mirrors the branch in write_manifest, so a report names the way the commit was really made.
std::string_view commit_mode(const state::ExchangeContext& context) {
  return context.store->supports_compare_and_swap() ? "cas" : "guarded";
}

std::string describe_store(const state::ExchangeContext& context) {
  return context.store->describe();
}

uint64_t store_request_count(const state::ExchangeContext& context) {
  return context.store->request_count();
}

// For display; comparisons need the full digest. An absent digest gives an empty text.
std::string short_digest(const std::optional<std::string>& digest) {
  return digest ? digest->substr(0, 12) : std::string();
}

core::Status check_index_entry(std::string_view path, const ManifestEntry& entry) {
  // Only lower-case hex passes, because digests are compared as plain text and an upper-case
  // spelling of the same value would look like other content.
  bool lower_hex = entry.sha256.size() == 64;
  for (char c : entry.sha256) lower_hex = lower_hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!lower_hex)
    return core::fail(unavailable(fmt::format("workspace index entry {} has a malformed sha256", path)));
  // An entry of exactly the maximum size is accepted.
  if (entry.size > backend::kMaxObjectBytes)
    return core::fail(unavailable(fmt::format("workspace index entry {} claims {} bytes; maximum is {}", path,
                                              entry.size, backend::kMaxObjectBytes)));
  // An entry may lack pushed_by; when it is there, it must pass the workspace name rules.
  if (entry.pushed_by) KIV_TRY(path_rules::check_workspace_name(*entry.pushed_by));
  return {};
}

// Rebuilds the index from the pointers alone: list the keys, fetch the bodies in parallel, then
// check and parse each. One bad pointer fails the whole read, since an index short of a file would
// make that file look dropped.
core::Result<SharedIndex> read_pointer_mirror(const state::ExchangeContext& context) {
  const std::string prefix = files_prefix(context.project_key);
  KIV_TRY_ASSIGN(std::vector<backend::ListedObject> listed, context.store->list(prefix));
  std::vector<std::pair<std::string, std::string>> pointers;  // key, path
  for (backend::ListedObject& object : listed) {
    // The listing also returns the content objects under the same prefix; they do not parse as
    // pointer keys and are left out.
    if (auto path = parse_pointer_key(context.project_key, object.key))
      pointers.emplace_back(std::move(object.key), std::move(*path));
  }
  // Checked before the bodies are fetched, so an oversized set costs no further requests.
  if (pointers.size() > kMaxIndexEntries)
    return core::fail(unavailable(fmt::format("workspace pointer set under {} has {} entries; maximum is {}",
                                              prefix, pointers.size(), kMaxIndexEntries)));
  // read_pointers: one get per pointer on the pool.
  KIV_TRY_ASSIGN(auto bodies, backend::parallel_map(pointers, context.concurrency,
                                                    [&](const std::pair<std::string, std::string>& pointer) {
                                                      return context.store->get(pointer.first);
                                                    }));
  // Revision and etag stay empty. write_manifest then creates the manifest as revision 1 instead
  // of replacing one.
  SharedIndex index{.source = IndexSource::Pointers};
  for (size_t i = 0; i < pointers.size(); ++i) {
    const auto& [key, path] = pointers[i];
    // The path was decoded from an object key, so it has to pass the path rules before it enters
    // the index.
    KIV_TRY(path_rules::check_workspace_path(path));
    // A pointer deleted between the list and the get ends up here.
    if (!bodies[i])
      return core::fail(unavailable(fmt::format("workspace pointer {} is listed but has no body", key)));
    auto entry = core::codec::read_text<ManifestEntry>(bodies[i]->bytes);
    if (!entry) return core::fail(unavailable(fmt::format("workspace pointer {} is not valid JSON", key)));
    KIV_TRY(check_index_entry(path, *entry));
    // Should two keys decode to the same path, the later one in the listing wins.
    index.files.insert_or_assign(path, std::move(*entry));
  }
  return index;
}

// Falls back to the pointers only when the manifest is absent. A failed request, bad JSON or a
// wrong schema or project is an error, so damage to the manifest is not hidden by the mirror.
core::Result<SharedIndex> read_index(const state::ExchangeContext& context, bool pointers_only) {
  if (pointers_only) return read_pointer_mirror(context);
  const std::string key = manifest_key(context.project_key);
  KIV_TRY_ASSIGN(std::optional<backend::StoredObject> object, context.store->get(key));
  if (!object) return read_pointer_mirror(context);
  auto manifest = core::codec::read_text<StoredManifest>(object->bytes);
  if (!manifest) return core::fail(unavailable(fmt::format("workspace manifest {} is not valid JSON", key)));
  if (manifest->schema != 1 || manifest->project_key != context.project_key)
    return core::fail(unavailable(
        fmt::format("workspace manifest {} does not describe project {}", key, context.project_key)));
  if (manifest->files.size() > kMaxIndexEntries)
    return core::fail(unavailable(fmt::format("workspace manifest {} names {} files; maximum is {}", key,
                                              manifest->files.size(), kMaxIndexEntries)));
  for (const auto& [path, entry] : manifest->files) {
    KIV_TRY(path_rules::check_workspace_path(path));
    KIV_TRY(check_index_entry(path, entry));
  }
  // The etag comes from the same get as the files. The two must stay together, because
  // write_manifest takes the etag as proof of which index the caller worked from.
  return SharedIndex{.revision = manifest->revision,
                     .etag = std::move(object->etag),
                     .source = IndexSource::Manifest,
                     .files = std::move(manifest->files)};
}

// Answers true when this write is the one in place and false when another writer was ahead; a
// failed request is an error. After false the caller needs a newly read index, as the old etag
// will not match again.
core::Result<bool> write_manifest(const state::ExchangeContext& context, const SharedIndex& read,
                                  const std::map<std::string, ManifestEntry>& files) {
  // A cancelled exchange may have waited out its deadline inside an earlier
  // request; it must not commit the index after it.
  KIV_TRY(check_cancel(context));
  // The given files replace the whole index and are not merged with what was read, so the caller
  // passes every entry that should survive. Revision 4 is followed by 5, and an unread revision by
  // 1.
  WorkspaceManifest manifest{.project_key = context.project_key,
                             .revision = read.revision ? *read.revision + 1 : 1,
                             .updated_at = state::now_seconds(),
                             .updated_by = context.host,
                             .files = files};
  const std::string body = core::codec::to_pretty_text(manifest);
  const std::string key = manifest_key(context.project_key);
  backend::WorkspaceStore& store = *context.store;
  // No etag means that no manifest was there at the read. Creating only gives false if one has
  // appeared since, instead of writing over it.
  if (!read.etag) {
    KIV_TRY_ASSIGN(backend::PutOutcome outcome, store.put(key, body, backend::PutMode::create_only()));
    return outcome.written;
  }
  // The store itself compares the etag at the moment of the write, so a manifest changed since the
  // read is left as it is and the answer is false.
  if (store.supports_compare_and_swap()) {
    KIV_TRY_ASSIGN(backend::PutOutcome outcome, store.put(key, body, backend::PutMode::if_match(*read.etag)));
    return outcome.written;
  }
  // Guarded: without compare-and-swap, check before and after an unconditional write.
  KIV_TRY_ASSIGN(std::optional<backend::ObjectHead> before, store.head(key));
  // A manifest that is gone or has a new etag was changed after the read: give up before writing.
  if (!before || before->etag != *read.etag) return false;
  KIV_TRY_ASSIGN(backend::PutOutcome outcome, store.put(key, body, backend::PutMode::unconditional()));
  // Without the etag of its own write there is nothing to compare with afterwards, so the commit
  // is not claimed.
  if (!outcome.written || !outcome.etag) return false;
  KIV_TRY_ASSIGN(std::optional<backend::ObjectHead> after, store.head(key));
  // Another etag here means that someone wrote after this put, and the commit counts as lost, as
  // it does when the manifest has vanished.
  return after && after->etag == *outcome.etag;
}

namespace {

// Gives single and batched writes the same body. The schema is not set here and keeps the default
// of FilePointer.
std::string pointer_text(const ManifestEntry& entry) {
  FilePointer pointer{
      .sha256 = entry.sha256, .size = entry.size, .pushed_by = entry.pushed_by, .pushed_at = entry.pushed_at};
  return core::codec::to_pretty_text(pointer);
}

}  // namespace

// The outer result is always a success; a store failure becomes the warning inside, and an empty
// value means written. A pointer left behind does not mislead read_index while there is a
// manifest, and stale_pointers can find it later.
core::Result<std::optional<std::string>> write_pointer(const state::ExchangeContext& context,
                                                       const std::string& path, const ManifestEntry& entry) {
  auto written = context.store->put(pointer_key(context.project_key, path), pointer_text(entry),
                                    backend::PutMode::unconditional());
  if (!written) return std::optional<std::string>(store_warning(path, written.error()));
  return std::optional<std::string>{};
}

// The batched form of write_pointer, with one slot per entry in the order given: empty when
// written, otherwise the warning.
std::vector<std::optional<std::string>> write_pointers(
    const state::ExchangeContext& context, std::span<const std::pair<std::string, ManifestEntry>> entries) {
  std::vector<std::string> bodies;
  std::vector<backend::PutRequest> requests;
  // Reserved up front, so that growth never moves a body that a request has already been built
  // from.
  bodies.reserve(entries.size());
  requests.reserve(entries.size());
  for (const auto& [path, entry] : entries) {
    bodies.push_back(pointer_text(entry));
    requests.push_back(
        {pointer_key(context.project_key, path), bodies.back(), backend::PutMode::unconditional()});
  }
  // No cancel check is passed here, in contrast to put_content_objects.
  auto outcomes = context.store->put_batch(requests, context.concurrency, {});
  std::vector<std::optional<std::string>> warnings;
  warnings.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    warnings.push_back(
        outcomes[i] ? std::nullopt
                    : std::optional<std::string>(store_warning(entries[i].first, outcomes[i].error())));
  return warnings;
}

// Returns the entries whose pointer is missing, unreadable as JSON or not equal to the entry, in
// the order given and ready for write_pointers. A failed read fails the call, so an unreachable
// store does not make pointers count as stale.
core::Result<std::vector<std::pair<std::string, ManifestEntry>>> stale_pointers(
    const state::ExchangeContext& context, std::span<const std::pair<std::string, ManifestEntry>> entries) {
  KIV_TRY_ASSIGN(auto bodies,
                 backend::parallel_map(
                     entries, context.concurrency, [&](const std::pair<std::string, ManifestEntry>& entry) {
                       return context.store->get_bytes(pointer_key(context.project_key, entry.first));
                     }));
  std::vector<std::pair<std::string, ManifestEntry>> stale;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Stays false when there is no body or it does not parse, so those cases need no branch of
    // their own.
    bool current = false;
    if (bodies[i]) {
      auto pointer = core::codec::read_text<ManifestEntry>(*bodies[i]);
      current = pointer && *pointer == entries[i].second;
    }
    if (!current) stale.push_back(entries[i]);
  }
  return stale;
}

// Reports as write_pointer does: the outer result always succeeds, a store failure is the warning
// inside, and empty means deleted.
core::Result<std::optional<std::string>> delete_pointer(const state::ExchangeContext& context,
                                                        const std::string& path) {
  auto removed = context.store->delete_object(pointer_key(context.project_key, path));
  if (!removed) return std::optional<std::string>(store_warning(path, removed.error()));
  return std::optional<std::string>{};
}

namespace {

// A content upload the store did not write: false when the object holds exactly these bytes.
core::Result<bool> check_existing_content(const state::ExchangeContext& context, const std::string& key,
                                          std::string_view bytes, std::string_view sha256) {
  // Reads the whole object back, since its presence under the key does not prove that it holds the
  // right bytes.
  KIV_TRY_ASSIGN(std::optional<std::string> stored, context.store->get_bytes(key));
  if (!stored)
    return core::fail(
        unavailable(fmt::format("content object {} was reported present but could not be read", key)));
  // The cheap size comparison comes first and spares the hash when the lengths differ. Other bytes
  // under this key are an error and are not overwritten.
  if (stored->size() == bytes.size() && sigv4::payload_hash(*stored) == sha256) return false;
  return core::fail(unavailable(
      fmt::format("content object {} already holds {} bytes that are not {}", key, stored->size(), sha256)));
}

}  // namespace

// True means that this call stored the object, false that the same bytes were already there.
// Repeating an upload after an interrupted run is therefore harmless.
core::Result<bool> put_content_object(const state::ExchangeContext& context, std::string_view path,
                                      std::string_view bytes, std::string_view sha256) {
  KIV_TRY(check_cancel(context));
  const std::string key = content_key(context.project_key, path, sha256);
  KIV_TRY_ASSIGN(backend::PutOutcome outcome,
                 context.store->put(key, bytes, backend::PutMode::create_only()));
  if (outcome.written) return true;
  return check_existing_content(context, key, bytes, sha256);
}

// Answers follow the order of the uploads and mean the same as in put_content_object. The first
// failure in that order becomes the result, though other uploads of the batch may have been
// stored; a repeat finds those in place.
core::Result<std::vector<bool>> put_content_objects(const state::ExchangeContext& context,
                                                    std::span<const ContentUpload> uploads) {
  std::vector<backend::PutRequest> requests;
  requests.reserve(uploads.size());
  for (const ContentUpload& upload : uploads)
    requests.push_back({content_key(context.project_key, upload.path, upload.sha256), upload.bytes,
                        backend::PutMode::create_only()});
  // The cancel check stands before each upload, as in put_content_object.
  auto outcomes =
      context.store->put_batch(requests, context.concurrency, [&] { return check_cancel(context); });
  std::vector<bool> stored;
  stored.reserve(uploads.size());
  for (size_t i = 0; i < uploads.size(); ++i) {
    // Uploads the store did not write are read back one by one here, after the whole batch has
    // finished.
    KIV_TRY_ASSIGN(backend::PutOutcome outcome, std::move(outcomes[i]));
    if (outcome.written) {
      stored.push_back(true);
      continue;
    }
    KIV_TRY_ASSIGN(bool uploaded,
                   check_existing_content(context, requests[i].key, uploads[i].bytes, uploads[i].sha256));
    stored.push_back(uploaded);
  }
  return stored;
}

// Asks for the object's head only, so it tells whether the object exists without reading or
// comparing its bytes.
core::Result<bool> content_object_missing(const state::ExchangeContext& context, std::string_view path,
                                          std::string_view sha256) {
  KIV_TRY_ASSIGN(std::optional<backend::ObjectHead> head,
                 context.store->head(content_key(context.project_key, path, sha256)));
  return !head.has_value();
}

// The digest serves just to build the key here. A missing object comes back as an empty value, not
// as an error.
core::Result<std::optional<std::string>> fetch_content_object(const state::ExchangeContext& context,
                                                              std::string_view path,
                                                              std::string_view sha256) {
  return context.store->get_bytes(content_key(context.project_key, path, sha256));
}

// Compares the manifest with the pointers and lists the paths where they differ. Without a
// manifest the first read falls back to the pointers too, so both sides come from the same place
// and normally agree.
core::Result<IndexReport> verify_index(const state::ExchangeContext& context) {
  KIV_TRY_ASSIGN(SharedIndex normal, read_index(context, false));
  KIV_TRY_ASSIGN(SharedIndex mirror, read_pointer_mirror(context));
  IndexReport report{.manifest_files = normal.files.size(), .pointer_files = mirror.files.size()};
  auto a = normal.files.begin();
  auto b = mirror.files.begin();
  auto digest = [](const ManifestEntry& e) { return e.sha256.substr(0, 12); };
  // Walks two maps sorted by path in step. With a and b in the manifest and b and c in the mirror,
  // a is listed with no pointer digest, b is compared, and c is listed with no manifest digest.
  while (a != normal.files.end() || b != mirror.files.end()) {
    // The end tests come before the path comparison, so an iterator that has run out is never
    // read.
    if (b == mirror.files.end() || (a != normal.files.end() && a->first < b->first)) {
      report.drift.push_back({a->first, digest(a->second), ""});
      ++a;
    } else if (a == normal.files.end() || b->first < a->first) {
      report.drift.push_back({b->first, "", digest(b->second)});
      ++b;
    } else {
      // Compares full digests and shortens them only for the report. A pointer that differs just
      // in size or pusher is not drift.
      if (a->second.sha256 != b->second.sha256)
        report.drift.push_back({a->first, digest(a->second), digest(b->second)});
      ++a;
      ++b;
    }
  }
  report.drift_count = report.drift.size();
  return report;
}

}  // namespace kiv::workspace::exchange

/*
 * Serves catalog pages and single objects from an opened project. A show request with a kind looks
 * up a projected record by key or id; one without a kind takes the reference as a checkpoint ULID.
 * Both paths load first, then apply the read limit to a full read, then compare revisions, so a
 * request that fails both tests reports the limit. Listing first makes sure that a cursor belongs
 * to the same listing.
 */
#include "runtime/catalog/object_reads.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/ulid.hpp"
#include "runtime/read_limit.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"

namespace kiv::runtime::catalog {
namespace {

using core::Json;

// The `delta_bytes` of a creation receipt: 0 when absent or not a non-negative integer.
uint64_t receipt_delta_bytes(const Json& receipt) {
  auto found = receipt.find("delta_bytes");
  if (found == receipt.end()) return 0;
  // Unsigned values are taken first, since one above the int64_t maximum would not survive the
  // signed test below.
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  if (found->is_number_integer() && found->get<int64_t>() >= 0) return found->get<uint64_t>();
  return 0;
}

core::Result<ShownCheckpoint> show_checkpoint(const OpenedRead& read, const ObjectShowRequest& request) {
  if (auto valid = core::ulid::check_ulid_text(request.reference); !valid) {
    return core::fail(core::Error::invalid_input("checkpoint ID: " + valid.error().text));
  }
  ShownCheckpoint shown;
  KIV_TRY_ASSIGN(shown.checkpoint,
                 store::checkpoint::load_checkpoint(read.store, read.project.id, request.reference));
  const store::sessions::CheckpointRecord& checkpoint = shown.checkpoint;
  KIV_TRY_ASSIGN(shown.receipt,
                 store::checkpoint_save::load_checkpoint_receipt(read.store, read.project.id, checkpoint.id));
  if (request.full) {
    // The delta's size is taken from the receipt, so the limit is applied before the delta is
    // loaded. A checkpoint of 3000 bytes with `delta_bytes` 5000 is checked as 8000; a receipt
    // without a usable number adds nothing.
    const uint64_t size = core::codec::to_text(checkpoint).size() + receipt_delta_bytes(shown.receipt);
    KIV_TRY(check_read_limit(size, request.max_bytes));
    KIV_TRY_ASSIGN(shown.delta, store::checkpoint_save::checkpoint_session_delta(read.store, read.project.id,
                                                                                 checkpoint.id));
  }
  if (request.entity_revision && *request.entity_revision != checkpoint.revision) {
    return core::fail(core::Error::revision_conflict(*request.entity_revision, checkpoint.revision));
  }
  return shown;
}

core::Result<ShownProjected> show_projected(const OpenedRead& read, core::EntityKind kind,
                                            const ObjectShowRequest& request) {
  ShownProjected shown;
  KIV_TRY_ASSIGN(shown.row,
                 store::catalog::find_object_kind(read.store, read.project.id, kind, request.reference));
  const Json& record = shown.row.record;
  auto revision = record.find("revision");
  // A missing revision, a negative one such as -1, or a number stored as text is a Storage error,
  // because the stored record is at fault and not the request. Passing this test makes the
  // unsigned read below valid.
  if (revision == record.end() ||
      !(revision->is_number_unsigned() || (revision->is_number_integer() && revision->get<int64_t>() >= 0))) {
    return core::fail(core::Error::storage("projected object has no revision"));
  }
  shown.revision = revision->get<uint64_t>();
  // The record is already loaded here; its compact JSON size is what counts against the limit.
  if (request.full) KIV_TRY(check_read_limit(core::json::compact(record).size(), request.max_bytes));
  if (request.entity_revision && *request.entity_revision != shown.revision) {
    return core::fail(core::Error::revision_conflict(*request.entity_revision, shown.revision));
  }
  return shown;
}

}  // namespace

core::Result<store::catalog::CatalogPage> list_objects(const OpenedRead& read,
                                                       const ObjectListRequest& request) {
  const std::optional<store::catalog::CatalogCursor>& cursor = request.cursor;
  // A cursor marks a place within one listing, so continuing it under another kind or scope would
  // skip or repeat objects. Without a cursor there is nothing to compare.
  if (cursor && (cursor->version != 1 || cursor->project_id != read.project.id ||
                 cursor->kind != request.kind || cursor->scope != request.scope)) {
    return core::fail(core::Error::invalid_input(std::string(kCatalogCursorElsewhere)));
  }
  return store::catalog::object_catalog_entry(read.store, read.project.id, read.project.project_revision,
                                              request.kind, request.scope, cursor, request.limit);
}

core::Result<std::variant<ShownProjected, ShownCheckpoint>> show_object(const OpenedRead& read,
                                                                        const ObjectShowRequest& request) {
  if (request.kind) return show_projected(read, *request.kind, request);
  return show_checkpoint(read, request);
}

}  // namespace kiv::runtime::catalog

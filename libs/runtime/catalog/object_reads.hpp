// `object list` and `object show`: pages of the object catalog of one kind,
// and one projected object or immutable checkpoint, with its revision held
// to the one the caller expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "runtime/opened_read.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/checkpoint_save/session_delta.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/checkpoint_record.hpp"

namespace kiv::runtime::catalog {

inline constexpr std::string_view kCatalogCursorElsewhere =
    "catalog cursor belongs to another version, project, kind or scope";

// One page, as each program reads it from its own input.
struct ObjectListRequest {
  store::catalog::CatalogKind kind = store::catalog::CatalogKind::Goal;
  store::catalog::CatalogScope scope = store::catalog::CatalogScope::Active;
  std::optional<store::catalog::CatalogCursor> cursor;  // the preceding page's, read back
  uint64_t limit = 0;
};

// The page of the request at the project's revision; InvalidInput
// kCatalogCursorElsewhere when the cursor is of another version, project,
// kind or scope.
core::Result<store::catalog::CatalogPage> list_objects(const OpenedRead& read,
                                                       const ObjectListRequest& request);

struct ObjectShowRequest {
  std::optional<core::EntityKind> kind;  // a projected object's kind; none for a checkpoint
  std::string reference;                 // a key or an id; a checkpoint's ULID
  bool full = false;
  std::optional<uint64_t> entity_revision;  // the revision the caller expects
  uint64_t max_bytes = 0;                   // the read limit of a full read
};

struct ShownCheckpoint {
  store::sessions::CheckpointRecord checkpoint;
  core::Json receipt;  // the summary of its creation receipt
  // Read in full: the delta recorded with it, none for a receipt without one.
  std::optional<store::checkpoint_save::SessionDeltaSnapshot> delta;
};

struct ShownProjected {
  store::projection::ProjectedRow<core::Json> row;
  uint64_t revision = 0;  // the object's own
};

// The object the request names, of its kind: its whole stored form within
// the read limit when asked in full (the read limit's InvalidInput);
// RevisionConflict when its revision is not the one expected. A checkpoint:
// InvalidInput "checkpoint ID: ..." unless the reference is a ULID; a
// projected object: Storage "projected object has no revision" when its
// record has none.
core::Result<std::variant<ShownProjected, ShownCheckpoint>> show_object(const OpenedRead& read,
                                                                        const ObjectShowRequest& request);

}  // namespace kiv::runtime::catalog

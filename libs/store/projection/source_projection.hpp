// Projecting one indexed source into the store: its goals, plans, rules,
// work items, decisions, evidence and edges replace what the source projected
// before, in one write transaction that appends one "source.projected" event.
//
// Every record that did not change keeps its id and revision, and its row is
// not written at all: a row names its source's revision and fingerprint by
// following its source (store/records/row_provenance.hpp), so a projection
// writes only the rows whose records it changed. What the source no longer
// declares is deactivated, never deleted; the source's content
// review is stored with the projection (or removed when there is none); the
// source's revision rises by one, its fingerprint is stored and it is marked
// fresh. Flagged text reaches the store only under a review that covers it:
// a source admitted through its content review projects, and one without a
// review must be free of flagged text.
//
// The catalog is projected in its JSON value form: an object with the arrays
// "goals", "plans", "rules", "work_items", "decisions", "evidence", "edges",
// the list "warnings" and, when the source declares workstreams,
// "workstream_projection". Each record carries its "id", "external_key",
// "revision" and "source_ref"; evidence and edges also their "project_id".
//
// Everything that needs no store (encoding, screening, the review's checks)
// is done before the write lock is taken; under an indexer's write batch the
// lock is then taken before the source row and the project revision are read,
// so a writer appending meanwhile waits for this write instead of turning it
// into a conflict. The source row is checked again inside the transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/content_review/content_review.hpp"
#include "core/errors.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/projected_kind.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::projection {

using core::content_review::SourceContentReview;
using sources::ProjectedKind;
using sources::Source;

// The catalog's JSON value form, as the projection stores its records.
core::Result<core::Json> encode_projection_summary(const core::Catalog& catalog);

// The caller's last check that the indexed bytes are still the source's,
// run first inside the projection's write transaction: a failure writes
// nothing, and the source keeps the freshness it had.
using SnapshotCheck = std::function<core::Status()>;

// Projects without a content review. Returns the source row after the
// projection, or the stored row when nothing had to be written. The catalog is
// screened record by record, keeping each record's compact text, never a JSON
// value of the whole catalog; it is judged as its JSON form would be.
core::Result<Source> project_source(opening::StoreHandle& store, const Source& source,
                                    const std::string& fingerprint, const core::Catalog& catalog,
                                    const SnapshotCheck& still_current = {});

// Projects under the content review found beside the snapshot.
core::Result<Source> project_source_reviewed(opening::StoreHandle& store, const Source& source,
                                             const std::string& fingerprint, const core::Catalog& catalog,
                                             const SourceContentReview& review,
                                             const SnapshotCheck& still_current = {});

// Both of the above, on the catalog's JSON value form (`summary`).
core::Result<Source> project_source_inner(opening::StoreHandle& store, const Source& source,
                                          const std::string& fingerprint, core::Json summary,
                                          const std::optional<SourceContentReview>& review,
                                          const SnapshotCheck& still_current = {});

// The statements inside the projection's write transaction; fills the
// source's change into the event's payload record. Each record of the source
// it held before is compared with its stored row by their texts, so a record
// declared again unchanged moves only its provenance; the rows and the change
// list are the ones a write of every record gives. The records of `summary`
// get their final revisions.
core::Result<Source> apply_projection_inner(sqlite::Connection& connection, const Source& source,
                                            const std::string& fingerprint, core::Json& summary,
                                            const std::optional<SourceContentReview>& review,
                                            const std::optional<core::Json>& workstream_projection,
                                            core::event_payload::SourceChanged& payload);

// Writes one record of `kind` for the source row `row` (before its revision rises).
core::Status upsert_projected_objects(sqlite::Connection& connection, ProjectedKind kind, const Source& row,
                                      const std::string& fingerprint, core::Json record);

// Writes the source's edges and deactivates those it no longer declares.
core::Status replace_source_edges(sqlite::Connection& connection, const Source& row,
                                  const std::string& fingerprint, const core::Json& edges);

// A record's "source_ref" must name this source, its next revision, the
// indexed fingerprint and a locator.
core::Status check_projection_provenance(const core::Json& source_ref, const std::string& source_id,
                                         uint64_t source_revision, const std::string& fingerprint);
// The same check of a typed record's provenance.
core::Status check_provenance_fields(const core::SourceRef& ref, const std::string& source_id,
                                     uint64_t source_revision, const std::string& fingerprint);

// The payload texts of the source's active rows of `kind`, by external key, each
// naming its source's revision and fingerprint as readers give them.
core::Result<std::vector<std::string>> list_source_payloads(opening::StoreHandle& store, const Source& source,
                                                            ProjectedKind kind);

}  // namespace kiv::store::projection

// The provenance of a projected row, as the row stores it and as a reader
// gives it.
//
// Every active row a source projects names that source's revision and
// fingerprint, so a row that holds them itself would have to be written again
// at every projection of its source, changed or not. A projection writes each
// row's `source_ref` with the revision 0 and an empty fingerprint instead (and
// its `source_revision` column 0, a revision no projection gives), which
// means "those of my source's row", and every reader composes the two from
// the source row it reads beside it. A row stops following its source where
// the old values must stay: when it is deactivated, or before its source's
// revision moves without a projection (a relocation, a retirement, a
// registration anew); it is then given the values its source has at that
// moment (`sources/row_pinning.hpp`). Rows an earlier release wrote hold their
// values themselves and are read as they are.
#pragma once

#include <cstdint>

#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/records/source_record.hpp"

namespace kiv::store::records {

// The stored source revision of a row that follows its source.
inline constexpr uint64_t kFollowsSource = 0;

// Whether a stored reference leaves its revision and fingerprint to its source.
inline bool follows_source(const core::SourceRef& ref) {
  return ref.source_revision == kFollowsSource;
}

// The reference as a row of `source` stores it: revision 0, no fingerprint.
core::SourceRef stored_provenance(core::SourceRef ref);
void make_stored_provenance(core::Json& source_ref);

// A stored reference as readers give it: one that follows its source takes
// the revision and fingerprint of `source` (the row's own source); any other
// is left as stored. The JSON form does the same to a `source_ref` value
// (anything else is left alone).
void compose_provenance(core::SourceRef& ref, const Source& source);
void compose_provenance(core::Json& source_ref, const Source& source);

}  // namespace kiv::store::records

// The same in SQL, for a projected row `e` read beside its source's row `s`:
// its payload, and its `source_ref_json`, as readers give them (json_set
// replaces the two members where they stand, so the texts keep their order).
// Literals, so that statements built at compile time can take them in.
#define KIV_COMPOSED_PAYLOAD_SQL                                                                  \
  "CASE WHEN e.source_revision=0 THEN json_set(e.payload_json,'$.source_ref.source_fingerprint'," \
  "s.fingerprint,'$.source_ref.source_revision',s.revision) ELSE e.payload_json END"
#define KIV_COMPOSED_REF_SQL                                                                            \
  "CASE WHEN e.source_revision=0 THEN json_set(e.source_ref_json,'$.source_fingerprint',s.fingerprint," \
  "'$.source_revision',s.revision) ELSE e.source_ref_json END"

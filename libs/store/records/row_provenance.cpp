/*
 * Replaces a reference's source revision and fingerprint with markers for storage and fills in the
 * source's values on reading, for the struct and the JSON form alike.
 */
#include "store/records/row_provenance.hpp"

namespace kiv::store::records {

core::SourceRef stored_provenance(core::SourceRef ref) {
  ref.source_revision = kFollowsSource;
  ref.source_fingerprint.clear();
  return ref;
}

void make_stored_provenance(core::Json& source_ref) {
  if (!source_ref.is_object()) return;
  source_ref["source_revision"] = kFollowsSource;
  source_ref["source_fingerprint"] = "";
}

void compose_provenance(core::SourceRef& ref, const Source& source) {
  if (!follows_source(ref)) return;
  ref.source_revision = source.revision;
  ref.source_fingerprint = source.fingerprint;
}

void compose_provenance(core::Json& source_ref, const Source& source) {
  if (!source_ref.is_object()) return;
  auto revision = source_ref.find("source_revision");
  // A revision that is absent, not an integer or not 0 leaves the value untouched: a stored 4
  // keeps its own fingerprint too.
  if (revision == source_ref.end() || !revision->is_number_integer() ||
      revision->get<int64_t>() != static_cast<int64_t>(kFollowsSource))
    return;
  *revision = source.revision;
  source_ref["source_fingerprint"] = source.fingerprint;
}

}  // namespace kiv::store::records

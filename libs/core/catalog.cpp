#include "core/catalog.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(Scope, .unknown = Unknown::Skip, .fields = {field<&R::type>(), field<&R::value>()});

// Both read from documents that people and agents write: strict, every key known.
KIV_RECORD_LAYOUT(DocumentVersion, .fields = {field<&R::source_id, AsUlid>(), field<&R::external_key>(),
                                              field<&R::source_fingerprint>()});

// The array form holds every position, `supersedes` possibly null; the object form may leave it out.
KIV_RECORD_LAYOUT(DecisionAdoption, .min_elements = 7,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::candidate>(), field<&R::supersedes>(),
                             field<&R::content_fingerprint>()});

KIV_RECORD_LAYOUT(Edge, .fields = {field<&R::id, AsUlid>(), field<&R::project_id, AsUlid>(),
                                   field<&R::from_kind>(), field<&R::from_key>(), field<&R::relation>(),
                                   field<&R::to_kind>(), field<&R::to_key>(), field<&R::required>(),
                                   field<&R::revision>(), field<&R::source_ref>()});

}  // namespace kiv::core::codec

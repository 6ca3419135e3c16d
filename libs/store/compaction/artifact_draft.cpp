/*
 * Defines the draft's JSON layout for the record codec, six members in all, with the source event
 * id treated as a ULID.
 */
#include "store/compaction/artifact_draft.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::compaction::ArtifactDraft,
                  .fields = {field<&R::artifact_type>(), field<&R::locator>(), field<&R::sha256>(),
                             field<&R::size>(), field<&R::mime>(), field<&R::source_event_id, AsUlid>()});

}  // namespace kiv::core::codec

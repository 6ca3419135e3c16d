/*
 * Fixes the serialized form of the completion records: which fields are read and written, in what
 * order, and which may be absent. Field order is part of the format, since a record can also be
 * read from a plain array by position.
 */
#include "core/completion/completion_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(completion::AcceptanceEvidenceRequest,
                  .fields = {field<&R::criterion>(), field<&R::evidence>()});

// Only the two defaulted fields may be left out; an absent `minimum_level` keeps the struct's
// LocallyVerified.
KIV_RECORD_LAYOUT(completion::CompletionInput,
                  .fields = {field<&R::version>(), field<&R::source_sha>(),
                             field<&R::minimum_level>().defaulted(), field<&R::acceptance>(),
                             field<&R::required_evidence>().defaulted()});

// AsUlid makes the read fail on an id that is not a well-formed ULID.
KIV_RECORD_LAYOUT(completion::AcceptanceEvidenceBinding,
                  .fields = {field<&R::criterion>(), field<&R::evidence, AsUlid>()});

KIV_RECORD_LAYOUT(completion::CompletionBinding,
                  .fields = {field<&R::version>(), field<&R::source_sha>(), field<&R::minimum_level>(),
                             field<&R::acceptance>(), field<&R::evidence>()});

// On reading, `result` stands in for `details`; a check that gives both is refused as a duplicate
// field.
KIV_RECORD_LAYOUT(completion::CompletionCheck, .unknown = Unknown::Skip,
                  .fields = {field<&R::name>(), field<&R::passed>(),
                             field<&R::details>().with_alias("result"), field<&R::criteria>().defaulted()});

KIV_RECORD_LAYOUT(completion::CompletionReport, .unknown = Unknown::Skip,
                  .fields = {field<&R::version>(), field<&R::work_item>(), field<&R::source_sha>(),
                             field<&R::command>(), field<&R::scope>(), field<&R::verified_at>(),
                             field<&R::checks>()});

}  // namespace kiv::core::codec

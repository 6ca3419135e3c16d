#include "core/completion/completion_records.hpp"

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(AcceptanceEvidenceRequest, .fields = {field<&AcceptanceEvidenceRequest::criterion>(),
                                                        field<&AcceptanceEvidenceRequest::evidence>()});

KIV_RECORD_LAYOUT(CompletionInput,
                  .fields = {field<&CompletionInput::version>(), field<&CompletionInput::source_sha>(),
                             field<&CompletionInput::minimum_level>().defaulted(),
                             field<&CompletionInput::acceptance>(),
                             field<&CompletionInput::required_evidence>().defaulted()});

KIV_RECORD_LAYOUT(AcceptanceEvidenceBinding,
                  .fields = {field<&AcceptanceEvidenceBinding::criterion>(),
                             field<&AcceptanceEvidenceBinding::evidence, AsUlid>()});

KIV_RECORD_LAYOUT(CompletionBinding,
                  .fields = {field<&CompletionBinding::version>(), field<&CompletionBinding::source_sha>(),
                             field<&CompletionBinding::minimum_level>(),
                             field<&CompletionBinding::acceptance>(), field<&CompletionBinding::evidence>()});

KIV_RECORD_LAYOUT(CompletionCheck, .unknown = Unknown::Skip,
                  .fields = {field<&CompletionCheck::name>(), field<&CompletionCheck::passed>(),
                             field<&CompletionCheck::details>().with_alias("result"),
                             field<&CompletionCheck::criteria>().defaulted()});

KIV_RECORD_LAYOUT(CompletionReport, .unknown = Unknown::Skip,
                  .fields = {field<&CompletionReport::version>(), field<&CompletionReport::work_item>(),
                             field<&CompletionReport::source_sha>(), field<&CompletionReport::command>(),
                             field<&CompletionReport::scope>(), field<&CompletionReport::verified_at>(),
                             field<&CompletionReport::checks>()});

}  // namespace kiv::core::codec

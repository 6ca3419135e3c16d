#include "core/completion/completion_records.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<AcceptanceEvidenceRequest>& record_spec<AcceptanceEvidenceRequest>() {
  static const RecordSpec<AcceptanceEvidenceRequest> spec{
      .name = "AcceptanceEvidenceRequest",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&AcceptanceEvidenceRequest::criterion>("criterion"),
              field<&AcceptanceEvidenceRequest::evidence>("evidence"),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompletionInput>& record_spec<CompletionInput>() {
  static const RecordSpec<CompletionInput> spec{
      .name = "CompletionInput",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&CompletionInput::version>("version"),
              field<&CompletionInput::source_sha>("source_sha"),
              field<&CompletionInput::minimum_level>("minimum_level").defaulted(),
              field<&CompletionInput::acceptance>("acceptance"),
              field<&CompletionInput::required_evidence>("required_evidence").defaulted(),
          },
  };
  return spec;
}

template <>
const RecordSpec<AcceptanceEvidenceBinding>& record_spec<AcceptanceEvidenceBinding>() {
  static const RecordSpec<AcceptanceEvidenceBinding> spec{
      .name = "AcceptanceEvidenceBinding",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&AcceptanceEvidenceBinding::criterion>("criterion"),
              field<&AcceptanceEvidenceBinding::evidence, AsUlid>("evidence"),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompletionBinding>& record_spec<CompletionBinding>() {
  static const RecordSpec<CompletionBinding> spec{
      .name = "CompletionBinding",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&CompletionBinding::version>("version"),
              field<&CompletionBinding::source_sha>("source_sha"),
              field<&CompletionBinding::minimum_level>("minimum_level"),
              field<&CompletionBinding::acceptance>("acceptance"),
              field<&CompletionBinding::evidence>("evidence"),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompletionCheck>& record_spec<CompletionCheck>() {
  static const RecordSpec<CompletionCheck> spec{
      .name = "CompletionCheck",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&CompletionCheck::name>("name"),
              field<&CompletionCheck::passed>("passed"),
              field<&CompletionCheck::details>("details").with_alias("result"),
              field<&CompletionCheck::criteria>("criteria").defaulted(),
          },
  };
  return spec;
}

template <>
const RecordSpec<CompletionReport>& record_spec<CompletionReport>() {
  static const RecordSpec<CompletionReport> spec{
      .name = "CompletionReport",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&CompletionReport::version>("version"),
              field<&CompletionReport::work_item>("work_item"),
              field<&CompletionReport::source_sha>("source_sha"),
              field<&CompletionReport::command>("command"),
              field<&CompletionReport::scope>("scope"),
              field<&CompletionReport::verified_at>("verified_at"),
              field<&CompletionReport::checks>("checks"),
          },
  };
  return spec;
}

Result<CompletionBinding> completion_binding_from_json(const Json& v) { return read<CompletionBinding>(v); }
Result<AcceptanceEvidenceBinding> acceptance_mapping_from_json(const Json& v) {
  return read<AcceptanceEvidenceBinding>(v);
}
Result<std::optional<CompletionBinding>> optional_completion_binding_from_json(const Json& v) {
  return read<std::optional<CompletionBinding>>(v);
}
Json completion_binding_to_json(const std::optional<CompletionBinding>& b) {
  return b ? to_json(*b) : Json(nullptr);
}
Json acceptance_binding_to_json(const AcceptanceEvidenceBinding& b) { return to_json(b); }
std::string completion_binding_to_json_text(const CompletionBinding& b) { return to_text(b); }
std::string acceptance_binding_to_json_text(const AcceptanceEvidenceBinding& b) { return to_text(b); }

Result<CompletionInput> completion_input_from_json(const Json& v) { return read<CompletionInput>(v); }
Result<CompletionReport> completion_report_from_json(const Json& v) { return read<CompletionReport>(v); }

}  // namespace kiv::core::codec

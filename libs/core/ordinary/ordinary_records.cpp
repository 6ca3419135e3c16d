#include "core/ordinary/ordinary_records.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<OrdinaryWorkPolicy>& record_spec<OrdinaryWorkPolicy>() {
  static const RecordSpec<OrdinaryWorkPolicy> spec{
      .name = "OrdinaryWorkPolicy",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&OrdinaryWorkPolicy::version>("version"),
              field<&OrdinaryWorkPolicy::policy_id>("policy_id"),
              field<&OrdinaryWorkPolicy::authorized_by>("authorized_by"),
              field<&OrdinaryWorkPolicy::authorized_at>("authorized_at"),
              field<&OrdinaryWorkPolicy::reason>("reason"),
              field<&OrdinaryWorkPolicy::work_items>("work_items"),
          },
  };
  return spec;
}

template <>
const RecordSpec<OrdinaryArtifact>& record_spec<OrdinaryArtifact>() {
  static const RecordSpec<OrdinaryArtifact> spec{
      .name = "OrdinaryArtifact",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&OrdinaryArtifact::locator>("locator"),
              field<&OrdinaryArtifact::sha256>("sha256"),
          },
  };
  return spec;
}

template <>
const RecordSpec<OrdinaryCompletion>& record_spec<OrdinaryCompletion>() {
  static const RecordSpec<OrdinaryCompletion> spec{
      .name = "OrdinaryCompletion",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&OrdinaryCompletion::version>("version"),
              field<&OrdinaryCompletion::request_key>("request_key"),
              field<&OrdinaryCompletion::policy>("policy"),
              field<&OrdinaryCompletion::policy_fingerprint>("policy_fingerprint"),
              field<&OrdinaryCompletion::kind>("kind"),
              field<&OrdinaryCompletion::actor>("actor"),
              field<&OrdinaryCompletion::basis>("basis"),
              field<&OrdinaryCompletion::confirmed_at>("confirmed_at"),
              field<&OrdinaryCompletion::acceptance>("acceptance"),
              field<&OrdinaryCompletion::artifacts>("artifacts"),
          },
  };
  return spec;
}

Result<OrdinaryWorkPolicy> ordinary_work_policy_from_json(const Json& v) { return read<OrdinaryWorkPolicy>(v); }
Result<OrdinaryCompletion> ordinary_completion_from_json(const Json& v) { return read<OrdinaryCompletion>(v); }
Result<OrdinaryArtifact> ordinary_artifact_from_json(const Json& v) { return read<OrdinaryArtifact>(v); }
Result<std::vector<OrdinaryArtifact>> ordinary_artifacts_from_json(const Json& v) {
  return read<std::vector<OrdinaryArtifact>>(v);
}
Result<OrdinaryCompletionKind> ordinary_completion_kind_from_json(const Json& v) {
  return read_enum<OrdinaryCompletionKind>(v);
}

Json ordinary_work_policy_to_json(const OrdinaryWorkPolicy& p) { return to_json(p); }
Json ordinary_completion_to_json(const OrdinaryCompletion& c) { return to_json(c); }
Json ordinary_artifact_to_json(const OrdinaryArtifact& a) { return to_json(a); }
std::string ordinary_work_policy_to_json_text(const OrdinaryWorkPolicy& p) { return to_text(p); }

}  // namespace kiv::core::codec

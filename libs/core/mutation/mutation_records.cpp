#include "core/mutation/mutation_records.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<HostEditBinding>& record_spec<HostEditBinding>() {
  static const RecordSpec<HostEditBinding> spec{
      .name = "HostEditBinding",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&HostEditBinding::version>("version"),
              field<&HostEditBinding::request_key>("request_key"),
              field<&HostEditBinding::request_hash>("request_hash"),
              field<&HostEditBinding::actor>("actor"),
              field<&HostEditBinding::action>("action"),
          },
  };
  return spec;
}

template <>
const RecordSpec<MutationTarget>& record_spec<MutationTarget>() {
  static const RecordSpec<MutationTarget> spec{
      .name = "MutationTarget",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&MutationTarget::kind>("kind"),
              field<&MutationTarget::meta>("meta"),
          },
  };
  return spec;
}

template <>
const RecordSpec<MutationPatch>& record_spec<MutationPatch>() {
  static const RecordSpec<MutationPatch> spec{
      .name = "MutationPatch",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&MutationPatch::version>("version"),
              field<&MutationPatch::target>("target"),
              field<&MutationPatch::source_config>("source_config"),
              field<&MutationPatch::intent>("intent"),
              field<&MutationPatch::changes>("changes"),
              field<&MutationPatch::work_action>("work_action").omit_when_absent(),
              field<&MutationPatch::host_edit>("host_edit").omit_when_absent(),
          },
      .min_elements = 5,
  };
  return spec;
}

Result<MutationPatch> mutation_patch_from_json(const Json& v) { return read<MutationPatch>(v); }
Result<MutationTarget> mutation_target_from_json(const Json& v) { return read<MutationTarget>(v); }
Result<HostEditBinding> host_edit_binding_from_json(const Json& v) { return read<HostEditBinding>(v); }
Result<std::optional<HostEditBinding>> optional_host_edit_binding_from_json(const Json& v) {
  return read<std::optional<HostEditBinding>>(v);
}
Result<HostEditAction> host_edit_action_from_json(const Json& v) { return read_enum<HostEditAction>(v); }

Json mutation_patch_to_value(const MutationPatch& p) { return to_json(p); }
Json mutation_target_to_value(const MutationTarget& t) { return to_json(t); }
Json host_edit_binding_to_value(const HostEditBinding& b) { return to_json(b); }
Json host_edit_action_to_value(HostEditAction a) { return Json(std::string(enum_name(a))); }

std::string write_mutation_patch(const MutationPatch& p) { return to_text(p); }
std::string write_mutation_target(const MutationTarget& t) { return to_text(t); }
std::string write_host_edit_binding(const HostEditBinding& b) { return to_text(b); }
std::string write_host_actor(const HostActor& a) { return to_text(a); }

}  // namespace kiv::core::codec

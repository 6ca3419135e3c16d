#include "core/records/host_actor.hpp"

namespace kiv::core::codec {

template <>
const RecordSpec<HostActor>& record_spec<HostActor>() {
  static const RecordSpec<HostActor> spec{
      .name = "HostActor",
      .unknown = Unknown::Refuse,
      .fields =
          {
              field<&HostActor::host>("host"),
              field<&HostActor::subject>("subject"),
              field<&HostActor::origin>("origin"),
          },
  };
  return spec;
}

Result<HostActor> host_actor_from_json(const Json& v) { return read<HostActor>(v); }
Json host_actor_to_value(const HostActor& a) { return to_json(a); }
Result<HostEditOrigin> host_edit_origin_from_json(const Json& v) { return read_enum<HostEditOrigin>(v); }

}  // namespace kiv::core::codec

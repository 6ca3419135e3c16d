/*
 * Defines how a host actor is read from and written to JSON, refusing unknown fields, and
 * validates one by screening its JSON form for secrets before checking its size and text.
 */
#include "core/records/host_actor.hpp"

#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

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

namespace kiv::core::mutation {

Status validate_host_actor(const HostActor& actor) {
  KIV_TRY(secrets::reject_secret_record(codec::host_actor_to_value(actor)));
  // Sizes count bytes, not characters, and only the sum matters: 200 and 55 pass, 200 and 56 fail.
  // The blank and control character checks below apply to each string separately.
  if (actor.host.size() + actor.subject.size() > 255)
    return fail(Error::invalid_input("combined host and subject must fit the 256-byte actor receipt limit"));
  for (const std::string* s : {&actor.host, &actor.subject})
    if (text::is_blank(*s) || text::has_control(*s))
      return fail(Error::invalid_input("host and subject require bounded provenance identifiers"));
  return {};
}

}  // namespace kiv::core::mutation

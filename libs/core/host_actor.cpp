/*
 * Lays out the record's fields and validates an actor in stages, the first failure deciding the
 * error: secrets in its JSON form, then combined length, then each identifier's text.
 */
#include "core/host_actor.hpp"

#include "core/codec/record_layout.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(core::HostActor, .fields = {field<&R::host>(), field<&R::subject>(), field<&R::origin>()});

}  // namespace kiv::core::codec

namespace kiv::core {

Status validate_host_actor(const HostActor& actor) {
  KIV_TRY(secrets::reject_secret_record(codec::to_json(actor)));
  // Sizes are bytes, not characters: 200 and 55 pass, 200 and 56 fail.
  if (actor.host.size() + actor.subject.size() > 255)
    return fail(Error::invalid_input("combined host and subject must fit the 256-byte actor receipt limit"));
  for (const std::string* s : {&actor.host, &actor.subject})
    if (text::is_blank(*s) || text::has_control(*s))
      return fail(Error::invalid_input("host and subject require bounded provenance identifiers"));
  return {};
}

}  // namespace kiv::core

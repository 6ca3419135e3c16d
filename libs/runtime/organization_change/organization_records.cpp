#include "runtime/organization_change/organization_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {
namespace organization_codec = runtime::organization_change;
KIV_RECORD_LAYOUT(organization_codec::OrganizationChange,
                  .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::actor>(),
                             field<&R::reason>(), field<&R::source_id, AsUlid>(),
                             field<&R::source_fingerprint>(), field<&R::mapping>(), field<&R::values>()});
// Receipts and plans pass over members they do not know; the request refuses them.
KIV_RECORD_LAYOUT(organization_codec::Plan, .unknown = Unknown::Skip,
                  .fields = {field<&R::root>(), field<&R::project_id, AsUlid>(),
                             field<&R::project_revision>(), field<&R::source>(),
                             field<&R::configuration_fingerprint>(), field<&R::request>(), field<&R::path>(),
                             field<&R::before>(), field<&R::after>(), field<&R::preview>()});
KIV_RECORD_LAYOUT(organization_codec::Receipt, .unknown = Unknown::Skip,
                  .fields = {field<&R::plan>(), field<&R::phase>(), field<&R::project_revision>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::organization_change {

core::Result<std::string> organization_directory_name(std::string_view request_key) {
  bool controls = false;
  for (size_t i = 0; i < request_key.size();) {
    size_t length = 1;
    const char32_t c = core::text::decode_utf8(request_key, i, &length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) controls = true;
    i += std::max<size_t>(length, 1);
  }
  if (request_key.empty() || request_key.size() > 512 || controls)
    return core::fail(core::Error::invalid_input("bounded organization request key required"));
  return "organization-" + core::hash::sha256_hex(core::codec::to_text(std::string(request_key)));
}

std::string fingerprint_request(const OrganizationChange& request) {
  return core::hash::sha256_fingerprint(core::codec::to_text(request));
}

std::string fingerprint_value(const core::Json& value) {
  return core::hash::sha256_fingerprint(core::codec::to_text(value));
}

}  // namespace kiv::runtime::organization_change

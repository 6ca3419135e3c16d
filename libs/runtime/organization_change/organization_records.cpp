/*
 * Defines how organization requests, plans and receipts are read and written as records, and
 * derives the directory name and fingerprints used to identify them. The fingerprints hash the
 * codec's text, so changing what a layout encodes changes the fingerprint of an otherwise equal
 * value.
 */
#include "runtime/organization_change/organization_records.hpp"

#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "runtime/mutation/mutation_area.hpp"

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
// The receipt nests the whole plan, including the request and both ledger texts, so recovery can
// work from the receipt alone.
KIV_RECORD_LAYOUT(organization_codec::Receipt, .unknown = Unknown::Skip,
                  .fields = {field<&R::plan>(), field<&R::phase>(), field<&R::project_revision>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::organization_change {

// The first hash argument is left empty, so the name depends on the request key and the writer
// kind alone. A key the hash refuses returns its error and yields no name.
core::Result<std::string> organization_directory_name(std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string hash,
                 mutation::request_hash({}, request_key, mutation::RequestWriter::Organization));
  return "organization-" + hash;
}

// Covers the reason and actor as well as the values, so rewording the reason alone gives a
// different fingerprint.
std::string fingerprint_request(const OrganizationChange& request) {
  return core::hash::sha256_fingerprint(core::codec::to_text(request));
}

std::string fingerprint_value(const core::Json& value) {
  return core::hash::sha256_fingerprint(core::codec::to_text(value));
}

}  // namespace kiv::runtime::organization_change

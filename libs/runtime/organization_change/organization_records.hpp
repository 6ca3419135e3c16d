// The records of an organization change: the request naming the mapped
// organization leaves (phase, scope, focus, next action) of a primary YAML
// ledger and their new values, the reviewed plan (which embeds the whole
// ledger text before and after, and the preview shown for review) and the
// receipt kept in `.kiv/mutations/organization-<hex>/receipt.json`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/host_actor.hpp"
#include "core/json/value.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::organization_change {

struct OrganizationChange {
  uint32_t version = 1;
  std::string request_key;
  core::HostActor actor;
  std::string reason;
  std::string source_id;  // ULID
  std::string source_fingerprint;
  std::map<std::string, std::string> mapping;  // field name to JSON pointer
  std::map<std::string, core::Json> values;    // field name to its new value
  bool operator==(const OrganizationChange&) const = default;
};

struct Plan {
  std::string root;
  std::string project_id;  // ULID
  uint64_t project_revision = 0;
  store::records::Source source;
  std::string configuration_fingerprint;
  OrganizationChange request;
  std::string path;
  std::string before;
  std::string after;
  core::Json preview;
  bool operator==(const Plan&) const = default;
};

struct Receipt {
  Plan plan;
  std::string phase;
  uint64_t project_revision = 0;
  bool operator==(const Receipt&) const = default;
};

// Both ledger texts of 4 MiB and the request fit.
inline constexpr uint64_t kReceiptBound = 12582912;

// "organization-" + the SHA-256 of the key written as a JSON string. InvalidInput "bounded organization
// request key required" for a key that is empty, over 512 bytes or holds a control character.
core::Result<std::string> organization_directory_name(std::string_view request_key);

// "sha256:" + the digest of the request's compact text.
std::string fingerprint_request(const OrganizationChange& request);
// "sha256:" + the digest of a value's compact text, its objects in key order.
std::string fingerprint_value(const core::Json& value);

}  // namespace kiv::runtime::organization_change

namespace kiv::core::codec {
KIV_RECORD(runtime::organization_change::OrganizationChange);
KIV_RECORD(runtime::organization_change::Plan);
KIV_RECORD(runtime::organization_change::Receipt);
}  // namespace kiv::core::codec

// The records of a work creation: the request, the reviewed plan and the
// receipt kept in `receipt.json` of its mutation directory. The receipt is
// written pretty, fields in declared order; the preview fingerprint is the
// digest of the plan's compact text, so any change of the project revision,
// source row, request or ledger texts between preview and accept shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/json/value.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::work_create {

struct CreateWorkInput {
  uint32_t version = 1;
  std::string request_key;
  std::string title;
  std::optional<std::string> source_id;  // ULID; none: the one primary ledger source
  std::map<std::string, core::Json> fields;
  bool operator==(const CreateWorkInput&) const = default;
};

struct Plan {
  uint32_t version = 1;
  std::string project_id;  // ULID
  std::string project_root;
  uint64_t project_revision = 0;
  CreateWorkInput request;
  store::records::Source source;
  std::string external_key;        // WORK-<32 hex>
  std::string before_fingerprint;  // "sha256:" + 64 hex
  std::string after_fingerprint;
  bool operator==(const Plan&) const = default;
};

struct Receipt {
  Plan plan;
  std::string preview_fingerprint;
  std::string phase;
  std::optional<std::string> work_id;  // ULID, once completed
  uint64_t project_revision = 0;
  bool operator==(const Receipt&) const = default;
};

// "sha256:" + the digest of the plan's compact text.
std::string preview_fingerprint(const Plan& plan);

}  // namespace kiv::runtime::work_create

namespace kiv::core::codec {
KIV_RECORD(runtime::work_create::CreateWorkInput);
KIV_RECORD(runtime::work_create::Plan);
KIV_RECORD(runtime::work_create::Receipt);
}  // namespace kiv::core::codec

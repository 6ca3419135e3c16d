// The argument records of the four change tools. A `Change` is tagged by
// `kind`; its batch and edit variants carry the runtime's own tagged change
// records, which pass to the runtime unchanged. Unlike the other tools'
// records these keep `request_id`: it names the change's receipt.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/batch_records.hpp"
#include "runtime/host_save/host_save_records.hpp"

namespace kiv::mcp::changes {

// The text fields of one work item, as the work edit preview returned them for an apply.
struct WorkEditChange {
  std::string work;
  core::Json fields;  // any value: the work edit operation judges it
  std::optional<std::string> source_fingerprint;
  bool operator==(const WorkEditChange& o) const {
    return work == o.work && core::json::json_equal(fields, o.fields) &&
           source_fingerprint == o.source_fingerprint;
  }
};

struct CreateChange {
  std::string title;
  std::optional<std::string> source_id;
  std::map<std::string, core::Json> fields;
  bool operator==(const CreateChange&) const = default;
};

struct BatchEditChange {
  runtime::batch::BatchChange change;
  bool operator==(const BatchEditChange&) const = default;
};

struct HostEditChange {
  runtime::host_save::HostChange change;
  bool operator==(const HostEditChange&) const = default;
};

struct Change {
  using WorkEdit = WorkEditChange;
  using Create = CreateChange;
  using Batch = BatchEditChange;
  using Edit = HostEditChange;
  std::variant<WorkEdit, Create, Batch, Edit> value;
  bool operator==(const Change&) const = default;
};

struct Preview {
  std::string request_id;
  std::string reason;
  Change change;
  bool operator==(const Preview&) const = default;
};

struct Apply {
  std::string request_id;
  std::string reason;
  Change change;
  uint64_t expected_revision = 0;
  std::string expected_preview;
  bool operator==(const Apply&) const = default;
};

struct Status {
  std::string request_id;
  std::string kind;
  bool operator==(const Status&) const = default;
};

struct Recover {
  std::string request_id;
  std::string kind;
  uint64_t expected_revision = 0;
  bool operator==(const Recover&) const = default;
};

}  // namespace kiv::mcp::changes

namespace kiv::core::codec {
KIV_RECORD(mcp::changes::WorkEditChange);
KIV_RECORD(mcp::changes::CreateChange);
KIV_RECORD(mcp::changes::BatchEditChange);
KIV_RECORD(mcp::changes::HostEditChange);
KIV_TAGGED(mcp::changes::Change);
KIV_RECORD(mcp::changes::Preview);
KIV_RECORD(mcp::changes::Apply);
KIV_RECORD(mcp::changes::Status);
KIV_RECORD(mcp::changes::Recover);
}  // namespace kiv::core::codec

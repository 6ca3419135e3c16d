// The change a host's agent reviews and applies, tagged by `kind`: a work
// item's text fields ("work_edit"), a new work item ("create"), a source batch
// ("batch") or a host save ("edit"). The batch and edit variants carry the
// writers' own tagged change records, which pass to them unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/codec/record_declaration.hpp"
#include "core/host_actor.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/batch_records.hpp"
#include "runtime/host_save/host_save_records.hpp"

namespace kiv::runtime::reviewed_change {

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
  batch::BatchChange change;
  bool operator==(const BatchEditChange&) const = default;
};

struct HostEditChange {
  host_save::HostChange change;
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

// A change under the receipt key and the actor its host gives it.
struct ChangeRequest {
  std::string request_key;
  core::HostActor actor;
  std::string reason;
  Change change;
};

// What an apply repeats of the preview it was shown.
struct ReviewedPreview {
  uint64_t expected_revision = 0;
  std::string expected_preview;
};

}  // namespace kiv::runtime::reviewed_change

namespace kiv::core::codec {
KIV_RECORD(runtime::reviewed_change::WorkEditChange);
KIV_RECORD(runtime::reviewed_change::CreateChange);
KIV_RECORD(runtime::reviewed_change::BatchEditChange);
KIV_RECORD(runtime::reviewed_change::HostEditChange);
KIV_TAGGED(runtime::reviewed_change::Change);
}  // namespace kiv::core::codec

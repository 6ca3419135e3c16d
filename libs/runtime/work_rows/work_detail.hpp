// The detail of one work item that `kiv work show` and the work detail tool
// print alike: its readiness entry, acceptance, source reference, progress,
// dependencies, the decisions that apply to it and its evidence with
// currency, grouped by report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_read.hpp"
#include "store/opening/store_handle.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::runtime::work_rows {

// What `work show` is asked: one work item with its detail. The tool publishes
// the item's key as `work` and every member but the read of the recorded state.
struct WorkShowInput {
  std::string id;  // the work item's key, echoed as written
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;  // a full source SHA for the evidence currency
  bool cached = false;
  bool operator==(const WorkShowInput&) const = default;
};

struct WorkDetail {
  core::Json value;
  store::work::WorkReadiness readiness;
};

// The item `work` names, evaluated on `branch_id` now; the evidence currency
// is judged against `source_sha` when given.
core::Result<WorkDetail> work_detail(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& work, const std::optional<std::string>& branch_id,
                                     const std::optional<std::string>& source_sha);

// The detail of the item `input.id` names on the input's branch. Each program
// checks the source SHA's form itself, where its road checks it.
core::Result<WorkDetail> show_work(const OpenedRead& read, const WorkShowInput& input);

}  // namespace kiv::runtime::work_rows

namespace kiv::core::codec {
KIV_RECORD(runtime::work_rows::WorkShowInput);
}  // namespace kiv::core::codec

// The detail of one work item that `kiv work show` and the work detail tool
// print alike: its readiness entry, acceptance, source reference, progress,
// dependencies, the decisions that apply to it and its evidence with
// currency, grouped by report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/opening/store_handle.hpp"
#include "store/work/work_readiness.hpp"

namespace kiv::runtime::work_rows {

struct WorkDetail {
  core::Json value;
  store::work::WorkReadiness readiness;
};

// The item `work` names, evaluated on `branch_id` now; the evidence currency
// is judged against `source_sha` when given.
core::Result<WorkDetail> work_detail(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& work, const std::optional<std::string>& branch_id,
                                     const std::optional<std::string>& source_sha);

}  // namespace kiv::runtime::work_rows

// Where one work item stands between its two authorities: the next action its
// source records and the next action the latest checkpoint of its own
// sessions recorded (exact branch, current workstream ownership). Both are
// shown side by side with whether they differ; checkpoint progress never
// changes the source nor proves completion. Reads only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::status {

// What the progress record reads from the store about one work item.
struct ProgressReadings {
  struct Checkpoint {
    store::checkpoint::WorkCheckpoint saved;
    core::Json actor;  // the creation receipt's actor
  };
  std::optional<Checkpoint> checkpoint;  // the latest owned checkpoint, if any
  std::optional<int64_t> projected_at;   // when the item's source revision was projected
};

// The progress record of `item` (as listed with its source) from its readings.
core::Json progress_view(const store::projection::ProjectedWorkItem& item, const ProgressReadings& readings);

// The progress of `item`, counting the sessions on `branch_id` (none: sessions
// without a branch). Fails with the first store read that fails, among them
// Storage "checkpoint has no creation receipt".
core::Result<core::Json> evaluate_work_progress(store::opening::StoreHandle& store,
                                                const std::string& project_id,
                                                const store::projection::ProjectedWorkItem& item,
                                                const std::optional<std::string>& branch_id);

// The readings of every work item of a project on one branch, each kind read
// once, for a view that shows the progress of many items; `evaluate` gives
// what evaluate_work_progress gives for the same store.
class ProgressBatch {
 public:
  static core::Result<ProgressBatch> read(store::opening::StoreHandle& store, const std::string& project_id,
                                          const std::optional<std::string>& branch_id);
  core::Result<core::Json> evaluate(const store::projection::ProjectedWorkItem& item) const;
  // The failure `evaluate` would give for the item, without building the record.
  core::Status check(const store::projection::ProjectedWorkItem& item) const;

 private:
  std::map<std::string, store::checkpoint::WorkCheckpoint> checkpoints_;  // by work item id
  std::map<std::string, core::Json> actors_;                              // by checkpoint id
  store::sources::ProjectionTimes projection_times_;
};

}  // namespace kiv::runtime::status

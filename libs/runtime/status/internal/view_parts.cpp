/*
 * Builds the JSON pieces shared by the status reports: a capped copy of a list, the frame of
 * project and selection facts, and short forms of runtime findings and progress. The frame and the
 * single-item progress expect a selection already resolved from the same inputs. Failures of the
 * clock, the audit or the progress evaluation go back to the caller as results.
 */
#include "runtime/status/internal/view_parts.hpp"

#include <map>

#include "core/codec/record.hpp"
#include "core/time.hpp"
#include "runtime/status/work_progress.hpp"

namespace kiv::runtime::status::internal {

core::Json first_entries(const core::Json& entries) {
  core::Json first = core::Json::array();
  for (size_t i = 0; i < entries.size() && i < texts::kListCap; ++i) first.push_back(entries[i]);
  return first;
}

core::Json view_frame(const StatusInputs& inputs, const SelectedWork& selected) {
  std::map<std::string, uint64_t> counts;
  // A status that no selected item has gets no key rather than a zero, so the counts add up to
  // `total`.
  for (const auto* item : selected) ++counts[core::codec::to_json(item->record.status).get<std::string>()];
  core::Json frame = core::Json::object();
  frame["branch_id"] = optional_text(inputs.readiness.branch_id);
  frame["counts"] = counts;
  frame["project"] = inputs.project.name;
  frame["project_id"] = inputs.project.id;
  frame["project_work_total"] = inputs.work_items.size();
  frame["schema_version"] = texts::kSchemaVersion;
  frame["scope"] = serialize_scope(inputs.selection);
  frame["scope_combination"] = texts::kScopeCombination;
  frame["total"] = selected.size();
  return frame;
}

core::Result<store::runtime_state::RuntimeAudit> audit_now(const StatusInputs& inputs) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // The audit borrows pointers to data already read, so `inputs` must outlive the call; only the
  // time is taken afresh.
  return store::runtime_state::audit_runtime(
      inputs.store, inputs.project.id, now,
      store::runtime_state::SharedReads{.edges = inputs.readiness.edges.get(),
                                        .work_items = &inputs.work_items});
}

core::Json finding_item(const store::runtime_state::RuntimeFinding& finding) {
  return {{"code", finding.code}, {"id", finding.object_id}, {"kind", finding.object_kind}};
}

core::Result<core::Json> single_progress(const StatusInputs& inputs, const SelectedWork& selected) {
  // None or several selected give null; the test also keeps `front()` off an empty vector.
  if (selected.size() != 1) return core::Json(nullptr);
  return status::evaluate_work_progress(inputs.store, inputs.project.id, *selected.front(),
                                        inputs.readiness.branch_id);
}

}  // namespace kiv::runtime::status::internal

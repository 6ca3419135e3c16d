// The parts the summary view and the action report share: the keys both
// carry about the project and the selection, the bounded list counts and the
// runtime findings read for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/status/status_summary.hpp"
#include "runtime/status/status_texts.hpp"
#include "store/runtime_state/runtime_audit.hpp"

namespace kiv::runtime::status::internal {

// How many entries a bounded list of `total` left out.
inline uint64_t omitted(size_t total) {
  return total > texts::kListCap ? total - texts::kListCap : 0;
}

inline core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

// The first kListCap elements of `entries`.
core::Json first_entries(const core::Json& entries);

// `project`, `project_id`, `project_work_total`, `schema_version`, `scope`,
// `scope_combination`, `total`, `branch_id` and `counts` (per WorkStatus
// word among the selected items).
core::Json view_frame(const StatusInputs& inputs, const SelectedWork& selected);

// The runtime reconciliation report of the project, now, with the edges and
// work items the inputs read.
core::Result<store::runtime_state::RuntimeAudit> audit_now(const StatusInputs& inputs);

// {code, id, kind} of a finding.
core::Json finding_item(const store::runtime_state::RuntimeFinding& finding);

// The progress of the single selected item (with the readiness branch), or null.
core::Result<core::Json> single_progress(const StatusInputs& inputs, const SelectedWork& selected);

}  // namespace kiv::runtime::status::internal

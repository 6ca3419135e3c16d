// `context bootstrap` and `context delta`: the first context of a session and
// the changes since a baseline, read from the project the program opened.
#pragma once

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/delta/work_delta.hpp"
#include "core/errors.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::runtime::working_context {

// The bootstrap context of the input's work or session, within its budget.
core::Result<kiv::context::bootstrap::BootstrapContext> bootstrap_work_context(const OpenedRead& read,
                                                                               const BootstrapInput& input);

// The delta of the input's work or session since its baseline, read from
// one snapshot of the store.
core::Result<kiv::context::delta::BranchDelta> work_context_delta(const OpenedRead& read,
                                                                  const DeltaInput& input);

}  // namespace kiv::runtime::working_context

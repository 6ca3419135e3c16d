// `work prepare` and `work prepare-completion` on an opened read: the
// documents both programs answer before each renders its own members.
#pragma once

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/opened_read.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/workflow/verification_report.hpp"

namespace kiv::runtime::workflow {

// The stage view of `input.work` with its context; for the "action" view the
// one next step built over it. The summary's shape and the replay record are
// the renderers'.
core::Result<core::Json> prepare_work(const OpenedRead& read, const PrepareArgs& input);

// The report the arguments ask to check, at the level the command line's word names (InvalidInput "invalid
// evidence level" for a word that names none), or else the tool's.
core::Result<VerificationReportRequest> completion_request(const CompletionArgs& args);

// The verification report checked against the work item's current criteria.
core::Result<core::Json> prepare_completion(const OpenedRead& read, const VerificationReportRequest& request);

}  // namespace kiv::runtime::workflow

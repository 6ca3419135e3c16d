#include "runtime/workflow/prepare_operations.hpp"

#include <utility>

#include "runtime/guidance/action_guidance.hpp"
#include "runtime/workflow/stage_view.hpp"

namespace kiv::runtime::workflow {

core::Result<core::Json> prepare_work(const OpenedRead& read, const PrepareArgs& input) {
  KIV_TRY_ASSIGN(core::Json stage, build_stage_view(read.store, read.root, stage_request_of(input)));
  if (input.response_view != "action") return stage;
  return guidance::build_action_guidance(read.store, read.root, std::move(stage), input.session);
}

core::Result<core::Json> prepare_completion(const OpenedRead& read,
                                            const VerificationReportRequest& request) {
  return check_verification_report(read.store, read.root, request);
}

}  // namespace kiv::runtime::workflow

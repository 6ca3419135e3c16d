#include "runtime/workflow/prepare_operations.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "runtime/guidance/action_guidance.hpp"
#include "runtime/workflow/stage_view.hpp"

namespace kiv::runtime::workflow {

core::Result<core::Json> prepare_work(const OpenedRead& read, const PrepareArgs& input) {
  KIV_TRY_ASSIGN(core::Json stage, build_stage_view(read.store, read.root, stage_request_of(input)));
  if (input.response_view != "action") return stage;
  return guidance::build_action_guidance(read.store, read.root, std::move(stage), input.session);
}

core::Result<VerificationReportRequest> completion_request(const CompletionArgs& args) {
  core::EvidenceLevel level = args.level;
  if (args.level_name) {
    const auto named = core::codec::enum_from_name<core::EvidenceLevel>(*args.level_name);
    if (!named) return core::fail(core::Error::invalid_input("invalid evidence level"));
    level = *named;
  }
  return VerificationReportRequest{.work = args.work,
                                   .report = args.report,
                                   .evidence_key = args.evidence_key,
                                   .source_sha = args.source_sha,
                                   .level = level,
                                   .branch = args.branch};
}

core::Result<core::Json> prepare_completion(const OpenedRead& read,
                                            const VerificationReportRequest& request) {
  return check_verification_report(read.store, read.root, request);
}

}  // namespace kiv::runtime::workflow

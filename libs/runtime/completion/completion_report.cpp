/*
 * Settles where a completion report may lie and whether its content stands for its evidence. A
 * locator is resolved to a canonical path, that path is tested against the changing source and the
 * project's runtime state, and the parsed report is judged at the current time. The location test
 * finds the changing source by path equality, so it needs both paths in canonical form.
 */
#include "runtime/completion/completion_report.hpp"

#include "core/codec/record.hpp"
#include "core/completion/verification.hpp"
#include "core/time.hpp"
#include "platform/read_witness.hpp"
#include "runtime/artifact/internal/file_reads.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::completion {
namespace fs = std::filesystem;

core::Result<fs::path> canonical_report_path(const fs::path& root, std::string_view locator) {
  return artifact::internal::contained_file(root, locator, artifact::kOutsideRoots);
}

core::Status check_report_location(const fs::path& root, const fs::path& report,
                                   const std::optional<fs::path>& changing_source) {
  // With root /p, the report /p/.kiv/artifacts/r.json passes and /p/.kiv/r.json is refused. One at
  // /p/docs/r.json is refused only when it is the changing source itself; without a changing
  // source that half of the test is false.
  const bool is_source = changing_source && report == *changing_source;
  const bool runtime_state = source::manifest::is_within(report, root / ".kiv") &&
                             !source::manifest::is_within(report, root / ".kiv" / "artifacts");
  if (is_source || runtime_state)
    return core::fail(core::Error::evidence_missing(
        "completion report cannot be the changing source or mutable runtime state"));
  return {};
}

core::Status check_completion_report(const core::completion::CompletionReport& report,
                                     const core::Evidence& evidence, std::string_view work_key,
                                     const std::vector<std::string>& acceptance) {
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  // A report's time is judged against now: the judgement turns when its time comes.
  if (platform::ReadWitness* witness = platform::current_read_witness())
    witness->holds_until(report.verified_at);
  // Runs after the witness, if there is one, has been told, so a report refused here has had its
  // time noted too.
  return core::completion::validate_verification_report(report, evidence, work_key, acceptance, now);
}

}  // namespace kiv::runtime::completion

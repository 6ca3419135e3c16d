// A verification report read back as evidence: where it may lie, how its bytes
// read as a `CompletionReport`, and the check that holds it against the
// evidence record, the work item and its current acceptance criteria. The
// report preflight, the completion re-check and the organization diagnosis all
// go through these, so the three cannot judge one report differently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"

namespace kiv::runtime::completion {

// One report is read with at most this many bytes.
inline constexpr uint64_t kCompletionReportReadLimit = 1048576;
inline constexpr std::string_view kCompletionReportSchema = "completion.report.v1";

// The report locator joined to the project root (an absolute one stands for
// itself) and canonicalized, once it lies inside the project or an authorized
// root: RuleViolation artifact::kOutsideRoots otherwise, judged by its form
// before the file is looked at, and Io naming the locator when it does not
// resolve (artifact::internal::contained_file).
core::Result<std::filesystem::path> canonical_report_path(const std::filesystem::path& root,
                                                          std::string_view locator);

// EvidenceMissing "completion report cannot be the changing source or mutable
// runtime state" when the canonical report is `changing_source` or lies under
// the project's `.kiv` but not under `.kiv/artifacts`: runtime state and
// credentials there change under the report, or are not reports at all.
core::Status check_report_location(
    const std::filesystem::path& root, const std::filesystem::path& report,
    const std::optional<std::filesystem::path>& changing_source = std::nullopt);

// The report held against the evidence that stands for it, the work item's
// key and its current criteria, at the current time.
core::Status check_completion_report(const core::completion::CompletionReport& report,
                                     const core::Evidence& evidence, std::string_view work_key,
                                     const std::vector<std::string>& acceptance);

}  // namespace kiv::runtime::completion

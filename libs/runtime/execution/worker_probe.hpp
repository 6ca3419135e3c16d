// Asking a managed execution's worker, over the loopback interface, whether it
// still supervises the execution, and reading its completion receipt from the
// execution's folder. Both only read; what they cannot confirm is left to the
// classification to call unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/executions/execution_record.hpp"

namespace kiv::runtime::execution {

inline constexpr uint64_t kReceiptReadCap = 65536;
inline constexpr size_t kProbeReplyCap = 4096;

// The probe request: {"execution_id":…,"nonce":…}, compact, no line end.
std::string probe_request_text(const std::string& execution_id, const std::string& nonce);

// The worker's answer when it came in time, reads, and names this execution,
// its worker and a live child observed no earlier than the recorded start;
// none otherwise. It never fails.
std::optional<store::executions::ExecutionProbeReply> probe_worker(
    const store::executions::Execution& execution);

// The receipt at <canonical root>/.kiv/executions/<id>/result.json; none when
// there is no file. Errors: Io, InvalidInput "receipt is not a regular file",
// the capped reader's errors, InvalidInput "invalid execution receipt", the
// secret screen's RuleViolation and InvalidInput "execution receipt identity or
// outcome mismatch".
core::Result<std::optional<store::executions::ExecutionResult>> read_completion_receipt(
    const std::filesystem::path& canonical_root, const store::executions::Execution& execution);

}  // namespace kiv::runtime::execution

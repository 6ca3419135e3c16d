// What an agent host reports about an execution that runs under it (an
// external execution): the report record, its JSON form and its check, run
// before the store records "execution.external_reported".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"

namespace kiv::core::execution {

enum class ExternalReportOrigin : uint8_t { CallerReported, HostObserved };
enum class ExternalReportPhase : uint8_t {
  Started,
  Progress,
  WaitingUser,
  Succeeded,
  Failed,
  Interrupted,
  Unknown
};

struct ExternalExecutionReport {
  uint32_t version = 1;
  std::string request_key;   // the host's idempotency key of this report
  std::string execution_id;  // ULID
  std::string host_id;
  std::string host_work_key;
  std::string native_session;
  std::string agent_id;
  ExternalReportOrigin origin = ExternalReportOrigin::CallerReported;
  ExternalReportPhase phase = ExternalReportPhase::Unknown;
  int64_t observed_at = 0;
  std::string summary;
  std::vector<std::string> detail_references;
  bool operator==(const ExternalExecutionReport&) const = default;
};

inline constexpr size_t kMaxReportIdentityBytes = 512;
inline constexpr size_t kMaxReportSummaryBytes = 8192;
inline constexpr size_t kMaxDetailReferences = 32;
inline constexpr size_t kMaxDetailReferenceBytes = 4096;

// Bounds first (version 1, observed_at not negative, identities and
// references not blank, bounded and without NUL, summary not blank and at
// most 8192 bytes), then the sensitive screen of the report's JSON form.
Status validate_external_report(const ExternalExecutionReport& report);

// A report as a host hands it in: one JSON object of the twelve members (an
// unknown one refused) or an array of 11 or 12 values, and nothing after it
// but white space. The failure keeps the reader's own detail.
Result<ExternalExecutionReport> read_external_execution_report(std::string_view document);

}  // namespace kiv::core::execution

namespace kiv::core::codec {

KIV_ENUM(execution::ExternalReportOrigin, "caller_reported", "host_observed");
KIV_ENUM(execution::ExternalReportPhase, "started", "progress", "waiting_user", "succeeded", "failed",
         "interrupted", "unknown");

KIV_RECORD(execution::ExternalExecutionReport);

}  // namespace kiv::core::codec

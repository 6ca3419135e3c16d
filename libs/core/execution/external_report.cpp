/*
 * Turns a host's JSON text into an execution report and checks the content of such a report.
 * Reading and validating are separate steps: read_external_execution_report does not apply the
 * bounds, so its caller must still pass the result to validate_external_report. The layout
 * declared first serves the decoding.
 */
#include "core/execution/external_report.hpp"

#include <algorithm>
#include <iterator>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

using execution::ExternalExecutionReport;

// Only detail_references has a default, so it is the one member that may be left out.
KIV_RECORD_LAYOUT(ExternalExecutionReport, .unknown = Unknown::Skip,
                  .fields = {field<&R::version>(), field<&R::request_key>(),
                             field<&R::execution_id, AsUlid>(), field<&R::host_id>(),
                             field<&R::host_work_key>(), field<&R::native_session>(), field<&R::agent_id>(),
                             field<&R::origin>(), field<&R::phase>(), field<&R::observed_at>(),
                             field<&R::summary>(), field<&R::detail_references>().defaulted()});

}  // namespace kiv::core::codec

namespace kiv::core::execution {

namespace {

// Outer white space is allowed here; only a blank text is refused.
bool bounded(std::string_view s, size_t max_bytes, bool allow_nul) {
  // Sizes are bytes, not characters, and the limit is inclusive: with a maximum of 512, 512 bytes
  // pass and 513 fail.
  return !text::is_blank(s) && s.size() <= max_bytes && (allow_nul || s.find('\0') == std::string_view::npos);
}

bool within_bounds(const ExternalExecutionReport& r) {
  if (r.version != 1 || r.observed_at < 0) return false;
  for (const std::string* s : {&r.request_key, &r.host_id, &r.host_work_key, &r.native_session, &r.agent_id})
    if (!bounded(*s, kMaxReportIdentityBytes, false)) return false;
  // Unlike the identities and references, the summary may contain NUL.
  if (!bounded(r.summary, kMaxReportSummaryBytes, true)) return false;
  // No references at all is fine; the count is checked before any single reference is looked at.
  if (r.detail_references.size() > kMaxDetailReferences) return false;
  for (const auto& ref : r.detail_references)
    if (!bounded(ref, kMaxDetailReferenceBytes, false)) return false;
  return true;
}

}  // namespace

Result<ExternalExecutionReport> read_external_execution_report(std::string_view document) {
  // The stored form skips members it does not know; a report handed in by a
  // host holds the twelve members and nothing else.
  static constexpr std::string_view kMembers[] = {
      "version",  "request_key", "execution_id", "host_id",     "host_work_key", "native_session",
      "agent_id", "origin",      "phase",        "observed_at", "summary",       "detail_references"};
  // Repeated keys have to be refused while parsing, because the parsed object holds one value per
  // key and could no longer show them.
  KIV_TRY_ASSIGN(const Json value, json::parse(document, {.duplicates = json::DuplicateKeys::Refuse}));
  // Only an object has member names to check; an array goes straight to the decoder, and any other
  // kind of value is refused here.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (std::find(std::begin(kMembers), std::end(kMembers), key) == std::end(kMembers))
        return fail(codec::unknown_field(key, {std::begin(kMembers), std::end(kMembers)}));
    }
  } else if (!value.is_array()) {
    return fail(codec::invalid_type(value, "struct ExternalExecutionReport"));
  }
  return codec::read<ExternalExecutionReport>(value);
}

Status validate_external_report(const ExternalExecutionReport& report) {
  // Bounds come first, so an oversized report is never serialized for the screen below.
  if (!within_bounds(report))
    return fail(Error::invalid_input(
        "external report requires version 1, bounded identities, timestamp, summary and references"));
  return secrets::reject_secret_record(codec::to_json(report));
}

}  // namespace kiv::core::execution

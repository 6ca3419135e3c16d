#include "core/execution/external_report.hpp"

#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::codec {

using execution::ExternalExecutionReport;

template <>
const RecordSpec<ExternalExecutionReport>& record_spec<ExternalExecutionReport>() {
  static const RecordSpec<ExternalExecutionReport> spec{
      .name = "ExternalExecutionReport",
      .unknown = Unknown::Skip,
      .fields =
          {
              field<&ExternalExecutionReport::version>("version"),
              field<&ExternalExecutionReport::request_key>("request_key"),
              field<&ExternalExecutionReport::execution_id, AsUlid>("execution_id"),
              field<&ExternalExecutionReport::host_id>("host_id"),
              field<&ExternalExecutionReport::host_work_key>("host_work_key"),
              field<&ExternalExecutionReport::native_session>("native_session"),
              field<&ExternalExecutionReport::agent_id>("agent_id"),
              field<&ExternalExecutionReport::origin>("origin"),
              field<&ExternalExecutionReport::phase>("phase"),
              field<&ExternalExecutionReport::observed_at>("observed_at"),
              field<&ExternalExecutionReport::summary>("summary"),
              field<&ExternalExecutionReport::detail_references>("detail_references"),
          },
  };
  return spec;
}

Result<ExternalExecutionReport> external_report_from_json(const Json& v) { return read<ExternalExecutionReport>(v); }

Result<ExternalExecutionReport> external_report_from_text(std::string_view text) {
  KIV_TRY_ASSIGN(Json v, json::parse(text, {.duplicates = json::DuplicateKeys::Refuse}));
  return read<ExternalExecutionReport>(v);
}

}  // namespace kiv::core::codec

namespace kiv::core::execution {

namespace {

// Outer white space is allowed here; only a blank text is refused.
bool bounded(std::string_view s, size_t max_bytes, bool allow_nul) {
  return !text::is_blank(s) && s.size() <= max_bytes && (allow_nul || s.find('\0') == std::string_view::npos);
}

bool within_bounds(const ExternalExecutionReport& r) {
  if (r.version != 1 || r.observed_at < 0) return false;
  for (const std::string* s : {&r.request_key, &r.host_id, &r.host_work_key, &r.native_session, &r.agent_id})
    if (!bounded(*s, kMaxReportIdentityBytes, false)) return false;
  if (!bounded(r.summary, kMaxReportSummaryBytes, true)) return false;
  if (r.detail_references.size() > kMaxDetailReferences) return false;
  for (const auto& ref : r.detail_references)
    if (!bounded(ref, kMaxDetailReferenceBytes, false)) return false;
  return true;
}

}  // namespace

Status validate_external_report(const ExternalExecutionReport& report) {
  if (!within_bounds(report))
    return fail(Error::invalid_input(
        "external report requires version 1, bounded identities, timestamp, summary and references"));
  return secrets::reject_secret_record(external_report_to_value(report));
}

Json external_report_to_value(const ExternalExecutionReport& report) { return codec::to_json(report); }

Json report_phase_to_value(ExternalReportPhase phase) { return Json(std::string(codec::enum_name(phase))); }

}  // namespace kiv::core::execution

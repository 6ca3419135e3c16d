/*
 * Turns a failed step's error into an issue on a running summary, and lists the fields of the
 * summary's record layouts. Issues collect in the order add_issue is called, and the summary
 * layout carries them with the source entries and the change window.
 */
#include "core/records/projection_summary.hpp"

#include "core/codec/record_layout.hpp"
#include "core/error_report.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::core::records {

void add_issue(ProjectionSummary& summary, std::string_view mapping, std::optional<std::string_view> locator,
               const Error& error) {
  // Nothing here sets this back to true, so one failure marks the whole summary.
  summary.ok = false;
  ErrorReport report = render_report(error);
  // Code, message and details are moved from the local report as rendered; only the mapping is
  // redacted at this point.
  ProjectionIssue issue{.mapping = secrets::redact_text(mapping),
                        .code = std::move(report.code),
                        .message = std::move(report.message),
                        .details = std::move(report.details)};
  // Without a locator the field stays nullopt, which compares unequal to an empty string.
  if (locator) issue.locator = secrets::redact_text(*locator);
  summary.issues.push_back(std::move(issue));
}

}  // namespace kiv::core::records

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(records::ChangeWindow,
                  .fields = {field<&R::after_revision>(), field<&R::through_revision>()});
KIV_RECORD_LAYOUT(records::ProjectionSourceEntry,
                  .fields = {field<&R::source_id>(), field<&R::locator>(), field<&R::action>(),
                             field<&R::source_revision>(), field<&R::freshness>(), field<&R::warnings>()});
// Both locator and details are optional, but only details is marked omit_when_absent.
KIV_RECORD_LAYOUT(records::ProjectionIssue,
                  .fields = {field<&R::mapping>(), field<&R::locator>(), field<&R::code>(),
                             field<&R::message>(), field<&R::details>().omit_when_absent()});
KIV_RECORD_LAYOUT(records::ProjectionSummary,
                  .fields = {field<&R::ok>(), field<&R::project_id>(), field<&R::project_revision>(),
                             field<&R::change_window>(), field<&R::projection_complete>(),
                             field<&R::indexed>(), field<&R::unchanged>(), field<&R::retired>(),
                             field<&R::pending>(), field<&R::sources>(), field<&R::issues>()});

}  // namespace kiv::core::codec

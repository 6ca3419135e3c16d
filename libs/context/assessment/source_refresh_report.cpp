/*
 * Converts a projection summary into the refresh report a context's caller sees, and matches a
 * diagnostic to a domain by the prefix of its mapping.
 */
#include "context/assessment/source_refresh_report.hpp"

namespace kiv::context::assessment {

SourceRefreshReport refresh_report(const core::records::ProjectionSummary& summary,
                                   uint64_t snapshot_revision) {
  SourceRefreshReport out;
  out.project_id = summary.project_id;
  out.project_revision = snapshot_revision;
  out.sources_awaiting_projection = summary.pending;
  out.source_refresh_ok = summary.ok;
  out.source_issues.reserve(summary.issues.size());
  for (const core::records::ProjectionIssue& issue : summary.issues)
    out.source_issues.push_back({issue.mapping, issue.locator, issue.code, issue.message, issue.details});
  return out;
}

bool concerns_domain(const budget::ContextDiagnostic& issue, std::string_view domain) {
  std::string_view mapping = issue.mapping;
  // Without a "|", find returns npos and the whole mapping is compared: "ledger" and "ledger|x"
  // both belong to "ledger".
  return mapping.substr(0, mapping.find('|')) == domain;
}

}  // namespace kiv::context::assessment

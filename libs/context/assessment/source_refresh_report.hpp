// What a context's caller learned from the source refresh that opened it:
// whether it completed, how many sources still await projection, and the
// issue of every failed step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/budget/context_chunks.hpp"
#include "core/records/projection_summary.hpp"

namespace kiv::context::assessment {

struct SourceRefreshReport {
  std::string project_id;
  uint64_t project_revision = 0;
  uint64_t sources_awaiting_projection = 0;
  std::vector<budget::ContextDiagnostic> source_issues;
  bool source_refresh_ok = false;
};

// The report of a refresh summary; `project_revision` is the revision of the
// copy the caller reads, which a claim written before the copy may have moved
// past the summary's own.
SourceRefreshReport refresh_report(const core::records::ProjectionSummary& summary,
                                   uint64_t snapshot_revision);

// Whether the diagnostic belongs to the domain: its mapping's text before the first "|".
bool concerns_domain(const budget::ContextDiagnostic& issue, std::string_view domain);

}  // namespace kiv::context::assessment

/*
 * Builds the text of a scan in one string, in a fixed order: summary, sources, warnings, issues.
 * Warnings are gathered while the sources are printed and written only after the last source.
 */
#include "kiv/onboarding/scan_text.hpp"

#include <fmt/format.h>

#include <set>

#include "core/error_report.hpp"

namespace kiv::cli::onboarding {

std::string render_source_text(const core::records::ProjectionSummary& scan) {
  std::string out =
      fmt::format("Operation ok: {}; projection complete: {}\n", scan.ok, scan.projection_complete);
  out += fmt::format("Indexed: {}; unchanged: {}; pending: {}; retired: {}; project revision: {}\n",
                     scan.indexed, scan.unchanged, scan.pending, scan.retired, scan.project_revision);
  // Sources of one mapping often warn alike; each warning is told once.
  std::set<std::string> warnings;
  for (const auto& source : scan.sources) {
    out += fmt::format("{} {} {}\n", source.action, core::codec::enum_name(source.freshness), source.locator);
    for (const std::string& warning : source.warnings) warnings.insert(source.locator + ": " + warning);
  }
  // The set is sorted, so warnings come out by locator and then text, not in source order.
  for (const std::string& warning : warnings) out += "warning: " + warning + "\n";
  for (const auto& issue : scan.issues) {
    out += fmt::format("{}: {}: {}\n", issue.code, issue.mapping, issue.message);
    // A details location already names the place, with its line and column.
    const bool located = issue.details && issue.details->is_object() && issue.details->contains("location");
    if (issue.locator && !located) out += "  Source: " + *issue.locator + "\n";
    std::string details = core::render_details_text(issue.details);
    // The message line has already ended, so a newline leading the details would show as a blank
    // line.
    if (!details.empty() && details.front() == '\n') details.erase(0, 1);
    if (!details.empty()) out += details + "\n";
  }
  return out;
}

}  // namespace kiv::cli::onboarding

// The text form of a source scan or refresh: two summary lines, one line per
// source, each distinct warning once, then each issue with where it was found.
// `source scan`, `source reindex` and initialisation print it without --json.
#pragma once

#include <string>

#include "core/records/projection_summary.hpp"

namespace kiv::cli::onboarding {

std::string render_source_text(const core::records::ProjectionSummary& scan);

}  // namespace kiv::cli::onboarding

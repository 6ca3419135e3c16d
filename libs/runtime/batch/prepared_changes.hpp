// A batch's prepared changes before its plan is written: the file plans that
// recovery reads back, and the before/after texts a preview shows.
#pragma once

#include <filesystem>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/file_plan.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::batch {

// One file the batch planner has prepared a new text for.
struct PreparedBatchChange {
  std::filesystem::path path;
  source::manifest::SourceSpec spec;
  store::records::Source source;
  source::locator::SourceSnapshot before;
  source::locator::SourceSnapshot after;
};

// One FilePlan per change, in change order.
std::vector<FilePlan> file_plans_from_changes(const std::vector<PreparedBatchChange>& changes);

// {"after_text", "before_text", "path"} per change, in change order, each text
// screened; the first refused snapshot (a credential, or not UTF-8) ends it with that error.
core::Result<std::vector<core::Json>> preview_file_entries(const std::vector<PreparedBatchChange>& changes);

}  // namespace kiv::runtime::batch

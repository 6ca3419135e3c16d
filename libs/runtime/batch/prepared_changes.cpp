#include "runtime/batch/prepared_changes.hpp"

#include "source/access/exact_read.hpp"

namespace kiv::runtime::batch {

std::vector<FilePlan> file_plans_from_changes(const std::vector<PreparedBatchChange>& changes) {
  std::vector<FilePlan> plans;
  plans.reserve(changes.size());
  for (const PreparedBatchChange& change : changes)
    plans.push_back({.path = change.path,
                     .source = change.source,
                     .spec = change.spec,
                     .before_fingerprint = change.before.fingerprint,
                     .after_fingerprint = change.after.fingerprint});
  return plans;
}

core::Result<std::vector<core::Json>> preview_file_entries(const std::vector<PreparedBatchChange>& changes) {
  std::vector<core::Json> entries;
  entries.reserve(changes.size());
  for (const PreparedBatchChange& change : changes) {
    KIV_TRY_ASSIGN(std::string_view before, source::locator::screened_text(change.before));
    KIV_TRY_ASSIGN(std::string_view after, source::locator::screened_text(change.after));
    entries.push_back(core::Json{{"path", source::access::path_label(change.path)},
                                 {"before_text", std::string(before)},
                                 {"after_text", std::string(after)}});
  }
  return entries;
}

}  // namespace kiv::runtime::batch

// The revision retry of every execution write: the project's revision is read
// before each attempt and passed as the expected one, so a writer that
// committed in between costs one more attempt, never the write. Only a
// RevisionConflict is retried, at once, at most 16 times in all.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::execution {

inline constexpr int kRecordAttempts = 16;

// `write(expected_revision)` until it does not meet a RevisionConflict; Storage
// "project remained busy while recording execution" after the last attempt.
template <class Write>
auto with_revision_retry(store::opening::StoreHandle& store, const std::string& project_id, Write&& write)
    -> decltype(write(uint64_t{})) {
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    auto project = store::sources::find_project_by_id(store, project_id);
    if (!project) return core::fail(std::move(project).error());
    auto written = write(project->project_revision);
    if (written || written.error().kind != core::ErrorKind::RevisionConflict) return written;
  }
  return core::fail(core::Error::storage("project remained busy while recording execution"));
}

}  // namespace kiv::cli::execution

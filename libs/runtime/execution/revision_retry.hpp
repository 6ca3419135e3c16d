// The revision retry of the runtime's own writes (executions, client
// continuity): the project's revision is read before each attempt and passed
// as the expected one, so a writer that committed in between costs one more
// attempt, never the write. Only a RevisionConflict is retried, at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::execution {

inline constexpr int kRecordAttempts = 16;

// `write(expected_revision)` until it does not meet a RevisionConflict, at most
// `attempts` times; then Storage `busy`.
template <class Write>
auto with_revision_retry(store::opening::StoreHandle& store, const std::string& project_id, int attempts,
                         std::string_view busy, Write&& write) -> decltype(write(uint64_t{})) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto project = store::sources::find_project_by_id(store, project_id);
    if (!project) return core::fail(std::move(project).error());
    auto written = write(project->project_revision);
    if (written || written.error().kind != core::ErrorKind::RevisionConflict) return written;
  }
  return core::fail(core::Error::storage(std::string(busy)));
}

// The execution writes' retry: Storage "project remained busy while recording
// execution" after the last attempt.
template <class Write>
auto with_revision_retry(store::opening::StoreHandle& store, const std::string& project_id, Write&& write)
    -> decltype(write(uint64_t{})) {
  return with_revision_retry(store, project_id, kRecordAttempts,
                             "project remained busy while recording execution", std::forward<Write>(write));
}

}  // namespace kiv::runtime::execution

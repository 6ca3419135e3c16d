// The opened read a shared read handler works on: the store read each
// program opened its own way, the project found there, and the project's
// canonical root. Each program keeps its opening (and the proofs it makes
// before and after an answer); a handler only reads through this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime {

inline constexpr std::string_view kRefreshIncomplete =
    "source refresh incomplete; run source reindex or use --json to inspect source_issues";

struct OpenedRead {
  store::opening::StoreHandle& store;
  const store::sources::ProjectRecord& project;
  const std::filesystem::path& root;
  // False when the refresh behind the read left the projection incomplete.
  bool projection_complete = true;
  // The refresh behind the read, when the read made one.
  const core::records::ProjectionSummary* source_refresh = nullptr;
  // Whether `source_refresh` proved (or refreshed) the sources of this very
  // read in place as it was opened, so that nothing on the read proves them
  // again: the read answers from its one state, as status does, and a source
  // saved after it began is seen by the next read.
  bool sources_proven = false;
};

// The proof of the read's sources made as it was opened, when it made one.
const core::records::ProjectionSummary* proven_sources(const OpenedRead& read);

// The branch a read is asked on, or a write records: the one `selector` names
// (an id or a name; "main" is the main line, none), else the project's current branch.
core::Result<std::optional<std::string>> select_branch(store::opening::StoreHandle& store,
                                                       const store::sources::ProjectRecord& project,
                                                       const std::optional<std::string>& selector);
core::Result<std::optional<std::string>> select_branch(const OpenedRead& read,
                                                       const std::optional<std::string>& selector);

// SourceStale kRefreshIncomplete when the read's projection is not complete.
core::Status require_complete_projection(const OpenedRead& read);

}  // namespace kiv::runtime

/*
 * Settles which branch a read or write works on, and turns the refresh facts an OpenedRead carries
 * into either a usable proof or a refusal.
 */
#include "runtime/opened_read.hpp"

#include "source/indexer/source_indexer.hpp"
#include "store/branch/branches.hpp"

namespace kiv::runtime {

core::Result<std::optional<std::string>> select_branch(store::opening::StoreHandle& store,
                                                       const store::sources::ProjectRecord& project,
                                                       const std::optional<std::string>& selector) {
  // No lookup without a selector: the project record already holds its branch.
  if (!selector) return project.current_branch_id;
  return store::branch::resolve_branch(store, project.id, *selector);
}

core::Result<std::optional<std::string>> select_branch(const OpenedRead& read,
                                                       const std::optional<std::string>& selector) {
  return select_branch(read.store, read.project, selector);
}

const core::records::ProjectionSummary* proven_sources(const OpenedRead& read) {
  // A refresh summary alone is no proof: without the flag the caller gets null even when a summary
  // exists.
  return read.sources_proven ? read.source_refresh : nullptr;
}

core::Status require_complete_projection(const OpenedRead& read) {
  if (read.projection_complete) return {};
  // Issues can be named only from a refresh summary; without one the refusal carries just the
  // text.
  if (read.source_refresh)
    return core::fail(source::indexer::incomplete_refresh_error(*read.source_refresh, kRefreshIncomplete));
  return core::fail(core::Error::source_stale(std::string(kRefreshIncomplete)));
  return {};
}

}  // namespace kiv::runtime

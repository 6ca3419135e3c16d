/*
 * Maps the arguments of a reindex onto one call of the source indexer and returns its summary or
 * error as it comes.
 */
#include "runtime/source_maintenance/reindex.hpp"

#include "source/indexer/source_indexer.hpp"

namespace kiv::runtime::source_maintenance {

core::Result<core::records::ProjectionSummary> reindex_sources(store::opening::StoreHandle& store,
                                                               const std::filesystem::path& root,
                                                               const source::manifest::Manifest& manifest,
                                                               const SourceReindexArgs& input) {
  using source::indexer::IndexMode;
  // Only the force flag shapes this call; the expected revision is not compared here.
  return source::indexer::refresh_project_sources(store, root, manifest,
                                                  input.force ? IndexMode::Force : IndexMode::Refresh);
}

}  // namespace kiv::runtime::source_maintenance

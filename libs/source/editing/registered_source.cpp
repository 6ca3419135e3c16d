/*
 * Adapts store rows and proposal sources to the types that the edit preparers take. The two loader
 * factories only capture their arguments; reading happens when the returned function is called,
 * and both end in loaded_source. Errors from loading therefore reach whoever runs the loader, not
 * whoever builds it.
 */
#include "source/editing/registered_source.hpp"

#include <utility>
#include <variant>

#include "core/mutation/bound_proposal.hpp"

namespace kiv::source::editing {

RegisteredSource registered_source(const store::records::Source& source) {
  return RegisteredSource{.row = {.id = source.id,
                                  .project_id = source.project_id,
                                  .locator = source.locator,
                                  .revision = source.revision},
                          .domain = source.domain,
                          .adapter = source.adapter,
                          .freshness = source.freshness,
                          .fingerprint = source.fingerprint};
}

LoadedSource loaded_source(proposals::ProposalSource found) {
  LoadedSource loaded{
      .spec = std::move(found.spec), .file_path = std::nullopt, .snapshot = std::move(found.snapshot)};
  // Any location other than a file leaves file_path empty, which load_writable_ledger refuses with
  // its git text.
  if (const auto* file = std::get_if<locator::FileLocator>(&found.location))
    loaded.file_path = file->path.string();
  return loaded;
}

SourceLoader proposal_source_loader(std::filesystem::path root, store::records::Source source) {
  // The closure owns its root and source, so it can outlive the caller's copies. It passes them on
  // without moving them, so each call can load again.
  return [root = std::move(root), source = std::move(source)]() -> core::Result<LoadedSource> {
    KIV_TRY_ASSIGN(proposals::ProposalSource found, proposals::load_proposal_source(root, source));
    return loaded_source(std::move(found));
  };
}

SourceLoader matched_source_loader(std::filesystem::path root, store::records::Source source,
                                   core::mutation::MutationProposal stored) {
  return [root = std::move(root), source = std::move(source),
          stored = std::move(stored)]() -> core::Result<LoadedSource> {
    // Decoding comes first: a stored proposal that does not decode fails before the source is
    // looked up.
    KIV_TRY_ASSIGN(core::mutation::MutationPatch patch, core::mutation::decode_bound_proposal(stored));
    KIV_TRY_ASSIGN(proposals::ProposalSource found, proposals::match_proposal_source(root, source, patch));
    return loaded_source(std::move(found));
  };
}

}  // namespace kiv::source::editing

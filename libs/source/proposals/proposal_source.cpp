/*
 * Holds a proposed change against its source in three layers, each calling the one below.
 * check_proposal_source_current compares the patch with the stored row and its freshness,
 * match_proposal_source compares identity, configuration and the locator read now, and
 * load_proposal_source finds the manifest mapping and reads the bytes. Comparisons with the stored
 * row come before any file is read, and the first failure is returned.
 */
#include "source/proposals/proposal_source.hpp"

#include <system_error>

#include "core/mutation/request.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/decisions/decision_folder.hpp"
#include "source/indexer/mapping_config.hpp"

namespace kiv::source::proposals {
namespace {

using core::Error;
namespace fs = std::filesystem;

Error binding_differs() {
  return Error::source_conflict("proposal binding differs from the indexed source; create a new proposal");
}

}  // namespace

// Resolves the manifest's specs of the source's domain to locations and keeps those whose mapped
// text equals the indexed locator.
core::Result<ProposalSource> load_proposal_source(const fs::path& root,
                                                  const store::records::Source& source) {
  std::error_code ec;
  // The error_code form turns a missing root into an Io error instead of an exception.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::fail(Error::io(ec.message()));
  KIV_TRY_ASSIGN(manifest::Manifest manifest, manifest::load_manifest(canonical));
  bool minimal = manifest.project.context_profile == manifest::ContextProfile::Minimal;
  // The pointers lead into manifest.sources, so the manifest must stay alive and unchanged until
  // the spec is copied into the result.
  std::vector<std::pair<const manifest::SourceSpec*, locator::SourceLocator>> matches;
  for (const manifest::SourceSpec& spec : manifest.sources) {
    // Skipping other domains first means that an adapter or location failure there does not reach
    // this proposal.
    if (spec.domain != source.domain) continue;
    KIV_TRY_ASSIGN(const adapters::SourceAdapter* adapter, adapters::adapter_for_id(spec.adapter));
    KIV_TRY_ASSIGN(std::vector<locator::SourceLocator> locations,
                   adapter->resolve_locations(canonical, manifest, spec));
    KIV_TRY_ASSIGN(auto mapped, decisions::directory_source_mapping(locations, canonical, manifest, spec));
    for (auto& [location, text] : mapped) {
      if (text != source.locator) continue;
      // A matching locator with other settings ends the search at once; skipping it would report
      // the change as "found 0" and hide the reason.
      if (spec.adapter != source.adapter || spec.role != source.role ||
          !core::json::json_equal(indexer::mapping_config(spec, minimal), source.config))
        return core::fail(
            Error::source_conflict("proposal source mapping or adapter configuration has changed"));
      matches.emplace_back(&spec, std::move(location));
    }
  }
  // Zero means the manifest no longer leads to the source; with two or more it would be unclear
  // which mapping the change belongs to.
  if (matches.size() != 1)
    return core::fail(
        Error::source_conflict("proposal source must have exactly one current manifest mapping; found " +
                               std::to_string(matches.size())));
  auto& [spec, location] = matches.front();
  KIV_TRY_ASSIGN(size_t cap, adapters::adapter_read_cap(spec->adapter));
  KIV_TRY_ASSIGN(locator::SourceSnapshot snapshot, locator::load_source_snapshot(location, canonical, cap));
  // The location is moved only now, after the snapshot was loaded through it.
  return ProposalSource{*spec, std::move(location), std::move(snapshot)};
}

// Does not compare fingerprints or revisions, so a file edited in place passes here;
// check_proposal_source_current catches it.
core::Result<ProposalSource> match_proposal_source(const fs::path& root, const store::records::Source& source,
                                                   const core::mutation::MutationPatch& patch) {
  KIV_TRY(core::mutation::validate_request(patch));
  const core::SourceRef& bound = patch.target.meta.source_ref;
  if (bound.source_id != source.id || !core::json::json_equal(patch.source_config, source.config))
    return core::fail(
        Error::source_conflict("mutation source identity/configuration differs from its binding"));
  KIV_TRY_ASSIGN(ProposalSource found, load_proposal_source(root, source));
  if (found.snapshot.locator != bound.locator)
    return core::fail(
        Error::source_conflict("proposal source bytes or immutable locator changed; keep the proposal for "
                               "review and create a new one "
                               "from current facts"));
  return found;
}

core::Result<core::records::SourceCheck> check_proposal_source_current(
    const fs::path& root, const store::records::Source& source, const core::mutation::MutationPatch& patch,
    const core::Clock& clock) {
  KIV_TRY(core::mutation::validate_request(patch, clock));
  const core::SourceRef& bound = patch.target.meta.source_ref;
  // All parts of the binding must agree: a patch bound to revision 3 is refused once the row is at
  // 4, even if the fingerprint is the same.
  if (bound.source_id != source.id || bound.source_fingerprint != source.fingerprint ||
      bound.source_revision != source.revision || !core::json::json_equal(patch.source_config, source.config))
    return core::fail(binding_differs());
  if (source.freshness == core::SourceFreshness::Unavailable)
    return core::fail(Error::source_unavailable(
        "proposal source is unavailable; restore and reindex before creating a replacement proposal"));
  if (source.freshness == core::SourceFreshness::Stale)
    return core::fail(
        Error::source_stale("proposal source is stale; reindex before creating a replacement proposal"));
  KIV_TRY_ASSIGN(ProposalSource found, match_proposal_source(root, source, patch));
  // The stored fingerprint was compared above, but it cannot show an edit made since indexing;
  // only the bytes just read can.
  if (found.snapshot.fingerprint != bound.source_fingerprint)
    return core::fail(
        Error::source_conflict("proposal source bytes changed; create a new proposal from current facts"));
  // Read after the checks, so checked_at is not earlier than the reading it vouches for; a failing
  // clock fails the whole check.
  KIV_TRY_ASSIGN(int64_t now, clock());
  // The row's adapter equals the manifest's here, as load_proposal_source refuses a difference.
  return core::records::SourceCheck{.locator = std::move(found.snapshot.locator),
                                    .fingerprint = std::move(found.snapshot.fingerprint),
                                    .adapter = source.adapter,
                                    .checked_at = now};
}

}  // namespace kiv::source::proposals

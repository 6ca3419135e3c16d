// The checks that hold a change to a registered source document against the
// source it was made from: that exactly one manifest mapping still produces
// the indexed source, that the change's binding is the indexed version, and
// that the bytes on disk (or at the Git revision) are still those bytes.
// Nothing here writes; every call reads the manifest and the source anew.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/records/source_check.hpp"
#include "core/time.hpp"
#include "source/locator/snapshot.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::proposals {

// The one current mapping of an indexed source and its bytes as read now.
struct ProposalSource {
  manifest::SourceSpec spec;
  locator::SourceLocator location;
  locator::SourceSnapshot snapshot;
};

// SourceConflict "proposal source must have exactly one current manifest
// mapping; found N", or "proposal source mapping or adapter configuration has
// changed" when a location still matches but its adapter, role or
// configuration no longer does.
core::Result<ProposalSource> load_proposal_source(const std::filesystem::path& root,
                                                  const store::records::Source& source);

// load_proposal_source after holding the patch's bound source id and
// configuration against the indexed source, and the bound locator against
// the version read now (a moved Git revision names another commit).
core::Result<ProposalSource> match_proposal_source(const std::filesystem::path& root,
                                                   const store::records::Source& source,
                                                   const core::mutation::MutationPatch& patch);

// The full gate: binding equal to the indexed source, the source fresh, and
// the bytes read now those the patch was made from.
core::Result<core::records::SourceCheck> check_proposal_source_current(
    const std::filesystem::path& root, const store::records::Source& source,
    const core::mutation::MutationPatch& patch, const core::Clock& clock = core::system_clock());

}  // namespace kiv::source::proposals

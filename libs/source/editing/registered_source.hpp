// The registered source rows of the store as the edit preparers take them: the facts they check
// before reading, and the loaders that read the source through its one current manifest mapping.
#pragma once

#include <filesystem>

#include "core/mutation/proposal.hpp"
#include "source/editing/write_target.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/records/source_record.hpp"

namespace kiv::source::editing {

RegisteredSource registered_source(const store::records::Source& source);

// A proposal source as a loaded source: a file location's path, none for a Git object.
LoadedSource loaded_source(proposals::ProposalSource found);

// Loads the source through its one current manifest mapping.
SourceLoader proposal_source_loader(std::filesystem::path root, store::records::Source source);

// As proposal_source_loader, after holding the stored proposal's binding against the source.
SourceLoader matched_source_loader(std::filesystem::path root, store::records::Source source,
                                   core::mutation::MutationProposal stored);

}  // namespace kiv::source::editing

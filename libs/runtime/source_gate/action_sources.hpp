// The source gate a work action, a proposal's application and a host edit
// pass before they are proposed or written: the sources the request needs
// current, and an ordinary completion checked against its source's policy.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::source_gate {

// The sources a request needs current before it is proposed or applied: every
// active source for a host edit that activates a draft or confirms an ordinary
// completion (and the confirmation's artifacts intact), the dependency sources
// for progress, unblock and complete. Reads only.
core::Status check_action_sources(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  const std::string& project_id,
                                  const core::mutation::MutationPatch& request);

// For a request whose changes write an ordinary completion: the source (of
// the work item) still declares the policy the completion names, under the
// same fingerprint, and the confirmation gate holds. Other requests pass.
core::Status evaluate_ordinary_completion(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, const std::string& project_id,
                                          const store::records::Source& source,
                                          const core::mutation::MutationPatch& request);

}  // namespace kiv::runtime::source_gate

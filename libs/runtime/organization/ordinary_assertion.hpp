// Whether a work item's ordinary completion, a source assertion that a person
// confirmed the work under the source's ordinary work policy, may be counted:
// it must still satisfy the policy the source declares now, be exactly what
// an applied host confirmation wrote, and its work and confirmation artifacts
// must be intact. Reads only.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "core/ordinary_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"

namespace kiv::runtime::organization {

// Read limit of one confirmation artifact.
inline constexpr uint64_t kConfirmationArtifactReadLimit = 1048576;

// The first failure, in this order: EvidenceMissing "no ordinary completion
// receipt"; the completion's own check against its policy and the item;
// SourceConflict "ordinary confirmation no longer matches current work or
// policy" (item not completed, source not fresh, or the source's policy now
// differs); EvidenceMissing "source assertion has no applied host
// confirmation"; EvidenceMissing "source confirmation differs from its
// applied runtime receipt"; the work's freshness; each artifact's check.
// Each confirmation artifact, in order, read back as a registered file: its
// locator, its SHA-256, no registered size, within the artifact read limit.
core::Status check_ordinary_artifacts(store::opening::StoreHandle& store, const std::string& project_id,
                                      const core::OrdinaryCompletion& completion);

core::Status check_ordinary_assertion(store::opening::StoreHandle& store, const std::string& project_id,
                                      const store::projection::ProjectedWorkItem& item);

}  // namespace kiv::runtime::organization

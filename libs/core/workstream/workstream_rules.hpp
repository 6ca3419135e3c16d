// The pure rules over workstreams: a definition and a catalog, the ownership
// of declared work, a reader's grant, the replacement of a stored definition,
// the authorization of one workstream for an access kind, and the plan that
// confines a read to one workstream and says on what basis. Every failure is
// the core error's workstream variant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core::workstream {

Status validate_workstream(const Workstream& workstream);
Status validate_workstream_catalog(const WorkstreamCatalog& catalog);
// Every declared work identity owned by exactly one workstream of the catalog.
Status validate_workstream_ownership(const WorkstreamCatalog& catalog,
                                     const std::vector<std::string>& declared_work,
                                     const std::vector<WorkstreamOwnership>& ownership);
Status check_ownership_entry(const WorkstreamCatalog& catalog, const WorkstreamOwnership& entry);
Status validate_read_permission(const ReadGrant& grant);

// The catalog's workstream with that identity, or Unavailable.
Result<const Workstream*> find_workstream(const WorkstreamCatalog& catalog, std::string_view id);

Status authorize_scoped_read(const ReadGrant& grant, const WorkstreamCatalog& catalog,
                             std::string_view workstream_id, AccessKind access);
Result<ScopedReadPlan> plan_scoped_read(const WorkstreamCatalog& catalog, const ReadGrant& grant,
                                        const ScopedReadRequest& request);

// May `incoming` replace the stored definition `current`? A change of state,
// goals or contracts needs a strictly higher authority version.
Status check_catalog_replacement(const Workstream& incoming, const Workstream& current);

}  // namespace kiv::core::workstream

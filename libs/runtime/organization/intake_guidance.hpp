// Organization guidance where no diagnosis can run: a project whose store
// cannot be opened, and a directory being taken into use whose sources are
// only a preview. Both give a report of the usual record without touching a
// store. Also the plain text form every organization report prints as.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "runtime/organization/organization_report.hpp"

namespace kiv::runtime::organization {

// The report of a project that cannot be opened: `source_unreadable` when
// something of the project exists (`unreadable`), else `not_initialized`,
// with one gap of that code carrying `detail` (the opening error's message).
OrganizationReport build_inventory_preview_actions(bool unreadable, std::string_view detail);

// The report of a project whose store itself cannot be read: state
// `source_unreadable`, one gap `store_unreadable` on "store" carrying `detail`
// (the store's own error) with the `store` action, and a next action that
// sends the reader to the store's diagnosis, not to the sources.
OrganizationReport build_unreadable_store_report(std::string_view detail);

// The report of a store that is intact at an older schema, which a read that
// may not upgrade it refused: state `source_unreadable`, one gap
// `store_outdated` on "store" carrying `detail` (the refusal, which names the
// step that upgrades it) with the `upgrade` action, and a next action that
// sends the reader to that step, never to a repair or a restore.
OrganizationReport build_outdated_store_report(std::string_view detail);

// The guidance of a store that records this project for another folder (the
// folder was moved or renamed, or this one is a copy): the gap holds the
// refusal, which says which and names the way on; its action follows it.
OrganizationReport build_recorded_elsewhere_report(std::string_view detail);

// The guidance of a folder that has the project's manifest but no store, as a
// fresh clone of an initialised project has (the store is never committed):
// state `not_initialized`, one gap `not_initialized` carrying `detail` (the
// opening error's message) with the `init` action, and a next action that
// names `kiv init --accept`, which takes the manifest up as it is.
OrganizationReport build_store_missing_report(std::string_view detail);

// The report of an intake inventory: the preview rows as `sources`, a
// "<area>_missing" gap per missing area and an `authority_ambiguous` gap per
// ambiguous domain, in the given orders.
OrganizationReport build_onboarding_actions(std::vector<core::Json> source_rows,
                                            const std::vector<std::string>& missing_areas,
                                            const std::vector<std::string>& ambiguous_domains);

// The text form: state, readiness and next action, the stored gaps with
// their source references, the numbered actions, the sample note when the
// report is truncated, and the two fixed texts. Each line ends with "\n".
std::string render_organization_text(const OrganizationReport& report);

}  // namespace kiv::runtime::organization

// The summary view of `kiv status`: where a selection of the project's work
// stands, bounded whatever the project's size. How many items the selection
// holds and in which states, which are being worked on, what is ready or
// blocked and why, the suggested next item, how fresh the sources are, the
// organization diagnosis of the selection and the pending runtime operations.
// Every list holds at most 5 entries and says how many it left out; every
// text from a document passes the secret classifier and the 240-character
// cap. Reads only, inside the caller's read of the store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/organization/organization_report.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::status {

// The scope of a status view; the three filters are intersected, and an empty
// selection selects every active work item.
struct SummarySelection {
  std::vector<std::string> work;  // external keys, in the order given; at most 100
  std::optional<std::string> goal;
  std::optional<std::string> milestone;  // must name an active plan
};

// The project's active work items as the store lists them, each with its source.
using WorkItems = std::vector<store::projection::ProjectedWorkItem>;
// The selected items (into the caller's list): priority ascending, items
// without one first, then external key.
using SelectedWork = std::vector<const store::projection::ProjectedWorkItem*>;

// What both status views are built from: what the status handler gathers in
// one read of the store. Every member refers to the caller's values.
struct StatusInputs {
  store::opening::StoreHandle& store;            // the read's handle
  const store::sources::ProjectRecord& project;  // its id and name are shown
  const SummarySelection& selection;
  const WorkItems& work_items;
  const store::work::WorkListing& readiness;  // of `work_items` on the branch of the view
  const organization::OrganizationDiagnosis& organization;
};

// InvalidInput "summary accepts at most 100 work keys" (before any lookup),
// NotFound "work <key>" for the first unknown key, NotFound "goal <key>",
// the plan lookup's NotFound "Plan <key>", or a store read's failure.
core::Result<SelectedWork> validate_summary_selection(store::opening::StoreHandle& store,
                                                      const std::string& project_id,
                                                      const SummarySelection& selection,
                                                      const WorkItems& work_items);
// The selection points into the items: a temporary list would leave it dangling.
core::Result<SelectedWork> validate_summary_selection(store::opening::StoreHandle& store,
                                                      const std::string& project_id,
                                                      const SummarySelection& selection,
                                                      const WorkItems&& work_items) = delete;
// The same for the inputs' selection and items, a goal's work taken from the
// goal links the diagnosis read.
core::Result<SelectedWork> validate_summary_selection(const StatusInputs& inputs);

// {goal, milestone, work}.
core::Json serialize_scope(const SummarySelection& selection);

// A work item's summary entry around its progress record.
core::Json summary_entry(const store::projection::ProjectedWorkItem& item, core::Json progress);
// The entry with the progress of the item's sessions on `branch_id`.
core::Result<core::Json> summarize_progress(store::opening::StoreHandle& store, const std::string& project_id,
                                            const store::projection::ProjectedWorkItem& item,
                                            const std::optional<std::string>& branch_id);

// The next action of a selection without a suggested item.
std::string fallback_next_action(size_t selected_count, std::string_view organization_next_action);

// The summary view of a validated selection.
core::Result<core::Json> build_summary_view(const StatusInputs& inputs, const SelectedWork& selected);

// validate_summary_selection, then build_summary_view; no partial view on failure.
core::Result<core::Json> build_status_summary(const StatusInputs& inputs);

}  // namespace kiv::runtime::status

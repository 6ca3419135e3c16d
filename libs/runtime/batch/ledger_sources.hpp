// Choosing the ledger sources and work items a batch or work creation checks
// its candidate against: the ledger a new work item is written to, the ledgers
// a batch leaves alone, and the work items and dependencies outside the
// candidate source that its graph check must still see.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::batch {

// The ledger sources, in the given order, that may take a new work item: the
// requested one when an id is given, else the primary ledgers. Work creation
// requires exactly one.
std::vector<store::records::Source> creation_ledger_sources(
    const std::vector<store::records::Source>& sources, std::optional<std::string_view> requested_id);

// The ledger sources, in the given order, whose id is not among `changed_ids`.
std::vector<store::records::Source> other_ledger_sources(const std::vector<store::records::Source>& sources,
                                                         const std::vector<std::string>& changed_ids);

// The work items of every source but `source_id`, by external key; of two
// items with one key the later one stays.
std::map<std::string, core::WorkItem> other_source_work_items(const std::vector<core::WorkItem>& items,
                                                              std::string_view source_id);

// Appends the candidate's work-item dependency edges to `edges`, in catalog order.
void collect_depends_on_edges(std::vector<core::Edge>& edges, const std::vector<core::Edge>& candidate_edges);

}  // namespace kiv::runtime::batch

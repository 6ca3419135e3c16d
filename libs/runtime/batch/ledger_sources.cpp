#include "runtime/batch/ledger_sources.hpp"

#include <algorithm>

namespace kiv::runtime::batch {

std::vector<store::records::Source> creation_ledger_sources(
    const std::vector<store::records::Source>& sources, std::optional<std::string_view> requested_id) {
  std::vector<store::records::Source> out;
  for (const store::records::Source& source : sources) {
    if (source.domain != "ledger") continue;
    if (requested_id ? source.id == *requested_id : source.role == "primary") out.push_back(source);
  }
  return out;
}

std::vector<store::records::Source> other_ledger_sources(const std::vector<store::records::Source>& sources,
                                                         const std::vector<std::string>& changed_ids) {
  std::vector<store::records::Source> out;
  for (const store::records::Source& source : sources) {
    if (source.domain == "ledger" &&
        std::find(changed_ids.begin(), changed_ids.end(), source.id) == changed_ids.end())
      out.push_back(source);
  }
  return out;
}

std::map<std::string, core::WorkItem> other_source_work_items(const std::vector<core::WorkItem>& items,
                                                              std::string_view source_id) {
  std::map<std::string, core::WorkItem> out;
  for (const core::WorkItem& item : items) {
    if (item.meta.source_ref.source_id != source_id) out.insert_or_assign(item.meta.external_key, item);
  }
  return out;
}

void collect_depends_on_edges(std::vector<core::Edge>& edges,
                              const std::vector<core::Edge>& candidate_edges) {
  // Unlike the candidate graph's own edge list, the edge's origin kind is not
  // tested: any dependency on a work item counts.
  for (const core::Edge& edge : candidate_edges) {
    if (edge.relation == "depends_on" && edge.to_kind == core::EntityKind::WorkItem) edges.push_back(edge);
  }
}

}  // namespace kiv::runtime::batch

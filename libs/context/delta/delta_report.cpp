#include "context/delta/delta_report.hpp"

namespace kiv::context::delta {

core::Json serialize_delta_report(const DeltaReport& report) {
  core::Json out = core::codec::to_json(report);
  if (report.scope_gaps.empty()) out.erase("scope_gaps");
  return out;
}
core::Json serialize_source_change(const DeltaSourceChange& change) {
  return core::codec::to_json(change);
}
core::Json serialize_entity_change(const DeltaEntityChange& change) {
  return core::codec::to_json(change);
}
core::Json serialize_revision_point(const EventReference& reference) {
  return core::codec::to_json(reference);
}
core::Json serialize_important_event(const ImportantEvent& event) {
  return core::codec::to_json(event);
}
core::Json serialize_event_position(const ProcessHistoryEntry& entry) {
  return core::codec::to_json(entry);
}

}  // namespace kiv::context::delta

/*
 * Turns stored event records into a JSON array of short objects, writing null for an id that an
 * event lacks.
 */
#include "kiv-mcp/project/event_summary.hpp"

namespace kiv::mcp::project {
namespace {

core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json();
}

}  // namespace

core::Json event_summary_json(const std::vector<store::events::EventRecord>& events) {
  // Made an array explicitly, so that an empty list of events gives [] and not null.
  core::Json out = core::Json::array();
  for (const store::events::EventRecord& e : events) {
    out.push_back(core::Json{{"id", e.id},
                             {"event_type", e.event_type},
                             {"project_revision", e.project_revision},
                             {"session_id", optional_text(e.session_id)},
                             {"work_item_id", optional_text(e.work_item_id)}});
  }
  return out;
}

}  // namespace kiv::mcp::project

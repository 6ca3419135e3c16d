#include "store/management/management_events.hpp"

#include "core/secrets/rejection.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/event_lookup.hpp"
#include "store/events/write_transaction.hpp"

namespace kiv::store::management {

core::Result<events::EventRecord> record_management_assessment(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& session_id, const std::string& work_item_id, const core::Json& payload) {
  KIV_TRY(core::secrets::reject_secret_value(payload));
  if (core::json::compact_size(payload) > kMaxReceiptBytes)
    return core::fail(core::Error::invalid_input("management receipt exceeds 64 KiB"));
  events::NewEvent event =
      events::new_event("management.assessed", "Assessed management intensity; completion policy unchanged");
  event.payload = payload;
  event.work_item_id = work_item_id;
  event.session_id = session_id;
  // The branch is left to the binding check, which takes it from the session.
  KIV_TRY_ASSIGN(auto written,
                 events::run_write_transaction(store, project_id, expected_revision, std::move(event),
                                               [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                                 return events::check_event_binding(c, project_id, e, true);
                                               }));
  return std::move(written.event);
}

core::Result<std::optional<events::EventRecord>> find_management_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& work_item_id,
                                                                       const std::string& request_key) {
  KIV_TRY_ASSIGN(
      std::optional<std::string> id,
      connection.query_optional_value<std::string>(
          "SELECT id FROM events WHERE +project_id=?1 AND work_item_id=?2 AND "
          "event_type='management.assessed' AND json_extract(payload_json,'$.request_key')=?3 ORDER "
          "BY project_revision DESC LIMIT 1",
          project_id, work_item_id, request_key));
  return events::load_selected_event(connection, project_id, id, "invalid management event identity");
}

}  // namespace kiv::store::management

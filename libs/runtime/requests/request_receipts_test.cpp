/*
 * Pins the exact JSON text that `event_summary_json` gives for two event records, one with its
 * session and work item set and one without.
 */
#include "runtime/requests/request_receipts.hpp"

#include <gtest/gtest.h>

namespace kiv::runtime::requests {
namespace {

TEST(EventSummary, KeepsOrderAndWritesNullForMissingBindings) {
  store::events::EventRecord bound;
  bound.id = "01J0000000000000000000000B";
  bound.event_type = "session.started";
  bound.project_revision = 7;
  bound.session_id = "01J0000000000000000000000S";
  bound.work_item_id = "01J0000000000000000000000W";
  // Set so that the exact comparison below fails if the summary text reaches the listing.
  bound.summary = "not listed";
  // This id sorts before the first record's, so a listing ordered by id would swap the two and
  // fail.
  store::events::EventRecord bare;
  bare.id = "01J0000000000000000000000A";
  bare.event_type = "custom.note";
  bare.project_revision = 8;
  EXPECT_EQ(core::json::compact(event_summary_json({bound, bare})),
            R"([{"event_type":"session.started","id":"01J0000000000000000000000B","project_revision":7,)"
            R"("session_id":"01J0000000000000000000000S","work_item_id":"01J0000000000000000000000W"},)"
            R"({"event_type":"custom.note","id":"01J0000000000000000000000A","project_revision":8,)"
            R"("session_id":null,"work_item_id":null}])");
}

}  // namespace
}  // namespace kiv::runtime::requests

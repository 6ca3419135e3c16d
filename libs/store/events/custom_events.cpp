/*
 * Appends events of a caller's own type, with the checks run inside the write transaction. Both
 * public entry points differ just in the BranchSelection they build; write_generic_event hands it,
 * by way of a callback, to validate_custom_event. That step may fill in the event's work item and
 * branch from its session, so the order of its checks matters.
 */
#include "store/events/custom_events.hpp"

#include "core/event_payload/validation.hpp"
#include "store/events/event_binding.hpp"
#include "store/events/write_transaction.hpp"

namespace kiv::store::events {
namespace {

core::Result<EventRecord> write_generic_event(opening::StoreHandle& store, const std::string& project_id,
                                              uint64_t expected_revision, NewEvent event,
                                              const BranchSelection& selection) {
  // The callback must work on the `e` it is handed, since `event` has already been given away by
  // the move. Capturing by reference relies on run_write_transaction calling it before this
  // function returns.
  auto written = run_write_transaction(store, project_id, expected_revision, std::move(event),
                                       [&](sqlite::Connection& c, uint64_t, NewEvent& e) {
                                         return validate_custom_event(c, project_id, selection, e);
                                       });
  if (!written) return core::fail(std::move(written).error());
  return std::move(written->event);
}

}  // namespace

// Mutates `event`: the binding check may set work_item_id and branch_id. The first failing check
// decides the error.
core::Status validate_custom_event(sqlite::Connection& connection, const std::string& project_id,
                                   const BranchSelection& selection, NewEvent& event) {
  if (event.payload.is_object() && event.payload.contains("mcp_operation_id")) {
    return core::fail(core::Error::invalid_input(std::string(kReservedCorrelationRule)));
  }
  // Runs before the branch comparison so that a branch inherited from the session counts. With an
  // explicit NoBranch and a session on branch B, the event becomes bound to B here and is then
  // refused below.
  KIV_TRY(check_event_binding(connection, project_id, event, true));
  const bool matches =
      selection.kind == BranchSelection::Kind::NotGiven ||
      (selection.kind == BranchSelection::Kind::NoBranch && !event.branch_id) ||
      (selection.kind == BranchSelection::Kind::Branch && event.branch_id == selection.branch_id);
  if (!matches)
    return core::fail(
        core::Error::invalid_input("event session conflicts with the explicitly selected branch"));
  if (core::event_payload::is_builtin_event_type(event.event_type)) {
    return core::fail(core::Error::invalid_input(std::string(kReservedTypeRule)));
  }
  KIV_TRY(core::event_payload::validate_new_event(event.event_type, event.importance, event.summary,
                                                  event.payload));
  // Last, because it costs a lookup for each reference the payload names.
  return check_event_object_refs(connection, project_id, event);
}

core::Result<EventRecord> append_custom_event(opening::StoreHandle& store, const std::string& project_id,
                                              uint64_t expected_revision, NewEvent event) {
  return write_generic_event(store, project_id, expected_revision, std::move(event),
                             BranchSelection::not_given());
}

core::Result<EventRecord> append_custom_event_with_branch(opening::StoreHandle& store,
                                                          const std::string& project_id,
                                                          uint64_t expected_revision, NewEvent event) {
  // The selection takes its own copy of the branch id before `event` is moved from on the next
  // statement; swapping the two would read a moved-from event.
  const BranchSelection selection =
      event.branch_id ? BranchSelection::branch(*event.branch_id) : BranchSelection::no_branch();
  return write_generic_event(store, project_id, expected_revision, std::move(event), selection);
}

}  // namespace kiv::store::events

/*
 * Builds an event from a caller's input and appends it to a project. The branch and work item are
 * resolved to ids before the project is opened, so an unknown name ends the call with nothing
 * appended.
 */
#include "runtime/events/caller_event.hpp"

#include <utility>

#include "runtime/facade/store_facade.hpp"
#include "store/branch/branches.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::runtime::events {

// The payload is taken from the argument alone; the input's own `payload` and `payload_file` are
// not consulted, so the caller must have settled them first. The expected revision is not carried
// over either and is passed to the append separately.
CallerEvent caller_event(const AppendEventInput& input, core::Json payload) {
  return {.work = input.work,
          .session = input.session,
          .branch = input.branch,
          .event_type = input.event_type,
          .importance = input.importance,
          .summary = input.summary,
          .payload = std::move(payload)};
}

core::Result<store::events::EventRecord> append_caller_event(store::opening::StoreHandle& store,
                                                             const std::string& project_id,
                                                             uint64_t expected_revision, CallerEvent caller) {
  store::events::NewEvent event{.event_type = std::move(caller.event_type),
                                .summary = std::move(caller.summary),
                                .payload = std::move(caller.payload),
                                .session_id = std::move(caller.session)};
  // Without one, the event keeps its default importance.
  if (caller.importance) event.importance = std::move(*caller.importance);
  if (caller.branch) {
    KIV_TRY_ASSIGN(event.branch_id, store::branch::resolve_branch(store, project_id, *caller.branch));
  }
  if (caller.work) {
    KIV_TRY_ASSIGN(const store::projection::ProjectedWorkItem item,
                   store::work::find_work_item_by_key(store, project_id, *caller.work));
    event.work_item_id = item.record.meta.id;
  }
  KIV_TRY_ASSIGN(facade::ProjectHandle project, facade::open_project_by_id(store, project_id));
  // Whether the caller named a branch decides the call, so a named one goes through the append
  // that treats it as an explicit choice.
  return caller.branch ? facade::append_event_on_branch(project, expected_revision, std::move(event))
                       : facade::append_event(project, expected_revision, std::move(event));
}

}  // namespace kiv::runtime::events

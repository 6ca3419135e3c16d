/*
 * Adapts the store's write functions to a ProjectHandle: the calls unpack the handle into store
 * and project id and pass the caller's expected revision along. Nothing is retried at this level,
 * so the outcome of a single attempt goes back to the caller, who has to bring a new revision for
 * another try. The handle is meant to come from open_project_by_id, which checks that the project
 * exists. create_checkpoint is the exception to plain forwarding, as it chains two writes and
 * rewords their errors.
 */
#include "runtime/facade/store_facade.hpp"

#include <utility>

#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/claims/claims.hpp"
#include "store/events/custom_events.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::facade {

core::Result<ProjectHandle> open_project_by_id(store::opening::StoreHandle& store,
                                               const std::string& project_id) {
  // Only the success of the lookup matters and the record found is dropped. The later calls here
  // do not repeat this check. The handle keeps its own copy of the id but only a reference to the
  // store.
  KIV_TRY(store::sources::find_project_by_id(store, project_id));
  return ProjectHandle{store, project_id};
}

core::Result<store::sessions::StartedSession> start_session(
    ProjectHandle& project, uint64_t expected_revision, const store::sessions::SessionStartRequest& request) {
  return store::sessions::start_session_entry(project.store, project.project_id, expected_revision, request);
}

core::Result<store::sessions::EndedSession> end_session(ProjectHandle& project, uint64_t expected_revision,
                                                        const std::string& session_id,
                                                        store::sessions::SessionEndOutcome status) {
  return store::sessions::end_session(project.store, project.project_id, expected_revision, session_id,
                                      status);
}

core::Result<store::events::WriteResult<store::records::ClaimRecord>> claim_work(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    std::optional<uint64_t> ttl_ms) {
  // An absent ttl_ms is passed on as absent; no default is filled in here.
  return store::claims::claim_work(project.store, project.project_id, expected_revision, session_id, ttl_ms);
}

core::Result<store::events::WriteResult<store::records::ClaimRecord>> release_claim(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const std::string& claim_id) {
  return store::claims::release_claim(project.store, project.project_id, expected_revision, session_id,
                                      claim_id);
}

core::Result<store::sessions::HandoffResult> hand_off_work(ProjectHandle& project, uint64_t expected_revision,
                                                           const std::string& from_session_id,
                                                           const std::optional<std::string>& to_session_id,
                                                           std::optional<uint64_t> ttl_ms) {
  // A missing target session or ttl_ms also reaches the store as missing, neither replaced nor
  // rejected at this level.
  return store::sessions::hand_off_work(project.store, project.project_id, expected_revision, from_session_id,
                                        to_session_id, ttl_ms);
}

core::Result<store::events::EventRecord> append_event(ProjectHandle& project, uint64_t expected_revision,
                                                      store::events::NewEvent event) {
  return store::events::append_custom_event(project.store, project.project_id, expected_revision,
                                            std::move(event));
}

core::Result<store::events::EventRecord> append_event_on_branch(ProjectHandle& project,
                                                                uint64_t expected_revision,
                                                                store::events::NewEvent event) {
  // The event is handed over just as in append_event. What makes its branch, or the lack of one,
  // the caller's explicit choice is the store function called, so the two appends are not
  // interchangeable.
  return store::events::append_custom_event_with_branch(project.store, project.project_id, expected_revision,
                                                        std::move(event));
}

core::Result<store::events::EventRecord> append_event_with_operation(ProjectHandle& project,
                                                                     uint64_t expected_revision,
                                                                     store::events::NewEvent event,
                                                                     const std::string& operation_id) {
  // The event was taken by value, so the caller's object does not change. An id already set in it
  // is overwritten, and the assignment has to come before the event is moved away.
  event.mcp_operation_id = operation_id;
  return append_event(project, expected_revision, std::move(event));
}

core::Result<store::events::WriteResult<core::Evidence>> record_evidence(
    ProjectHandle& project, uint64_t expected_revision, const store::evidence::EvidenceDraft& draft) {
  return store::evidence::record_evidence(project.store, project.project_id, expected_revision, draft);
}

core::Result<store::events::WriteResult<store::sessions::CheckpointRecord>> create_checkpoint(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const store::checkpoint::CheckpointDraft& draft, const std::optional<std::string>& caller_agent) {
  // The attempt is a write of its own, made before the checkpoint, so that its id is there to be
  // named if the second write fails.
  auto started = store::checkpoint_save::start_checkpoint(project.store, project.project_id,
                                                          expected_revision, session_id, caller_agent, draft);
  // A stale revision is told in the checkpoint's words, which name the revision a checkpoint expects.
  if (!started) return core::fail(core::checkpoint_revision_form(std::move(started.error())));
  // Refers into started, which must therefore stay alive and unmoved until the last use of attempt
  // below.
  const store::events::EventRecord& attempt = *started;
  // Uses the revision the attempt committed, not expected_revision, because the attempt itself has
  // moved the project on. Example: with 7 expected and the attempt committed at 8, the completion
  // is written against 8; passing 7 again would be stale.
  auto created = store::checkpoint_save::create_checkpoint(project.store, project.project_id,
                                                           attempt.project_revision, attempt.id);
  // Every failure of the second write ends here, a revision conflict included. The cause survives
  // only as display text, so a caller can no longer branch on its original kind and has to go by
  // the attempt's id.
  if (!created) return core::fail(core::Error::checkpoint_incomplete(attempt.id, created.error().display()));
  return created;
}

core::Result<store::events::WriteResult<store::sessions::CheckpointRecord>> create_checkpoint_default(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const store::checkpoint::CheckpointDraft& draft) {
  // Names no calling agent; the two writes and their errors are those of create_checkpoint.
  return create_checkpoint(project, expected_revision, session_id, draft, std::nullopt);
}

}  // namespace kiv::runtime::facade

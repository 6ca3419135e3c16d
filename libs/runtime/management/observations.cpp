/*
 * Reads the current assessment of a work item, or records a host's observations about it as an
 * event. A recording checks the request without the store, then looks for an earlier event with
 * the same request key and answers from it if there is one. Otherwise it refreshes the sources,
 * checks revision, session and contract fingerprint, in that order, and writes. The fingerprint
 * ties the two entries together: the host gets it from a read and must hand it back when it
 * records.
 */
#include "runtime/management/observations.hpp"

#include <utility>

#include "core/codec/record_layout.hpp"
#include "core/management/assessment.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/management/assessment.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branches.hpp"
#include "store/events/events.hpp"
#include "store/management/management_events.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/dependency_graph.hpp"

namespace kiv::core::codec {
using runtime::management::ManageWorkRequest;
// AsUlid applies to the session alone; `work` is an external key and has no such form.
KIV_RECORD_LAYOUT(ManageWorkRequest, .fields = {field<&R::work>(), field<&R::session, AsUlid>(),
                                                field<&R::expected_revision>(), field<&R::request_key>(),
                                                field<&R::contract_fingerprint>(), field<&R::observation>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::management {
namespace {

using core::Json;

// What identifies a request for idempotency: everything but the revision it names.
Json request_input(const ManageWorkRequest& request) {
  // With the revision left out, a host may repeat a request with expected_revision 12 after first
  // sending 11 and still get the earlier record.
  return Json{{"contract_fingerprint", request.contract_fingerprint},
              {"observation", core::codec::to_json(request.observation)},
              {"session", request.session},
              {"work", request.work}};
}

// Answers a repeated request from the recorded event and writes nothing. The assessment is the one
// stored at that time, not a new one.
core::Result<Json> replay(store::opening::StoreHandle& store, const std::string& project_id,
                          const store::events::EventRecord& recorded, const Json& input) {
  const Json& payload = recorded.payload;
  auto stored_input = payload.is_object() ? payload.find("input") : payload.end();
  // A payload that is no object or has no input cannot be shown to match, so it counts as a
  // conflict, just like different observations under the same key.
  if (stored_input == payload.end() || !core::json::json_equal(*stored_input, input))
    return core::fail(
        core::Error::source_conflict("management request_key already binds different observations"));
  // The project is read for its revision now, which may be later than the revision the event was
  // recorded at.
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, project_id));
  auto assessment = payload.find("assessment");
  return Json{{"already_recorded", true},
              {"assessment", assessment == payload.end() ? Json(nullptr) : *assessment},
              {"event", events::event_to_value(recorded)},
              {"ok", true},
              {"project_revision", project.project_revision}};
}

// Steps after the replay check: refresh, revision and session checks, the
// assessment under the request's observation, and the write.
core::Result<Json> record_new(store::opening::StoreHandle& store,
                              const store::sources::ProjectRecord& project, const std::string& work_id,
                              const ManageWorkRequest& request, const Json& input) {
  // The stored root is canonical; the sources are refreshed from it.
  const std::filesystem::path root(project.root);
  // The refresh comes before the revision check because it can change what the store knows. If the
  // host expects revision 7 and the refresh leads to 8, the request is refused, as its
  // observations predate the new state.
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(
      core::records::ProjectionSummary refresh,
      source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh));
  if (!refresh.ok)
    return core::fail(
        source::indexer::incomplete_refresh_error(refresh, "refresh sources before recording management"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord current,
                 store::sources::find_project_by_id(store, project.id));
  // Uses the record read after the refresh; the revision in `project` dates from before it.
  if (current.project_revision != request.expected_revision)
    return core::fail(core::Error::revision_conflict(request.expected_revision, current.project_revision));

  KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project.id, request.session));
  // Without this check, a session could leave its observations on work it was not started for.
  if (session.work_item_id != work_id)
    return core::fail(core::Error::rule_violation("management session must belong to the selected work"));

  // The branch and the observer come from the session, not from the request or the project's
  // current branch, so a host cannot name them itself.
  KIV_TRY_ASSIGN(Json assessment, compute_assessment(store, project.id, request.work, session.branch_id,
                                                     request.observation, session.agent_id));
  if (assessment["contract_fingerprint"] != request.contract_fingerprint)
    return core::fail(core::Error::source_conflict(
        "work contract changed; read current assessment before recording observations"));
  // Recording is what the assessment asked for; the stored one no longer asks it.
  assessment["record_required"] = false;
  // With gaps, the next action stays as computed, since recording observations does not repair
  // missing context.
  if (assessment["admission_gaps"].empty()) assessment["next_action"] = std::string(kFollowWorkflow);

  // `input` is stored in the same form that a later replay compares against, so a change to its
  // shape would turn repeats of older requests into conflicts. The payload holds its own copy of
  // the assessment, which may therefore be moved into the answer below.
  const Json payload{{"version", 1},
                     {"request_key", request.request_key},
                     {"input", input},
                     {"observer", session.agent_id},
                     {"assessment", assessment}};
  // Passes the expected revision once more, because another writer may have moved the project
  // since the check above.
  KIV_TRY_ASSIGN(store::events::EventRecord event,
                 store::management::record_management_assessment(store, project.id, request.expected_revision,
                                                                 session.id, work_id, payload));
  const uint64_t revision = event.project_revision;
  return Json{{"already_recorded", false},
              {"assessment", std::move(assessment)},
              {"completion_claimed", false},
              {"event", events::event_to_value(event)},
              {"ok", true},
              {"project_revision", revision},
              {"source_write_performed", false}};
}

}  // namespace

core::Result<Json> assess_work(store::opening::StoreHandle& store, const std::filesystem::path& project_root,
                               const std::string& work_key,
                               const std::optional<std::string>& branch_selector) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  // The project's current branch is only the default. A selector that cannot be resolved ends the
  // call with its error and does not fall back to this branch.
  std::optional<std::string> branch_id = project.current_branch_id;
  if (branch_selector) {
    KIV_TRY_ASSIGN(branch_id, store::branch::resolve_branch(store, project.id, *branch_selector));
  }
  // No observation or observer is given, so a read relies on what the newest record holds.
  return compute_assessment(store, project.id, work_key, branch_id, std::nullopt, std::nullopt);
}

core::Status check_observation_request(const ManageWorkRequest& request, int64_t now) {
  // Covers the whole request, including the observation and the request key, because its contents
  // would end up in a stored event.
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::management::validate_observation(request.observation, now));
  if (!core::text::is_bounded_without_control(request.request_key, kMaxRequestKeyBytes))
    return core::fail(core::Error::invalid_input(std::string(kRequestKeyRule)));
  return {};
}

core::Result<Json> record_observations(store::opening::StoreHandle& store,
                                       const std::filesystem::path& project_root,
                                       const ManageWorkRequest& request, const core::Clock& clock) {
  // The time is taken once, before any store access, and a clock that fails ends the recording.
  KIV_TRY_ASSIGN(int64_t now, clock());
  KIV_TRY(check_observation_request(request, now));

  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem item,
                 store::work::find_work_item_by_key(store, project.id, request.work));
  const std::string& work_id = item.record.meta.id;
  const Json input = request_input(request);
  // Looked up before the refresh and the revision check, so a host that lost the first answer
  // still gets it after the project has moved on.
  KIV_TRY_ASSIGN(
      std::optional<store::events::EventRecord> earlier,
      store::management::find_management_event(store.connection, project.id, work_id, request.request_key));
  if (earlier) return replay(store, project.id, *earlier, input);

  auto recorded = record_new(store, project, work_id, request, input);
  // A concurrent recording of this same request moves the revision under this
  // one; it is answered as the replay it would have been a moment later.
  if (!recorded && recorded.error().kind == core::ErrorKind::RevisionConflict) {
    // If there is still no event under this key, the conflict came from some other change and is
    // returned as it is.
    KIV_TRY_ASSIGN(earlier, store::management::find_management_event(store.connection, project.id, work_id,
                                                                     request.request_key));
    if (earlier) return replay(store, project.id, *earlier, input);
  }
  return recorded;
}

core::Result<core::Json> assess(const OpenedRead& read, const AssessInput& input) {
  return assess_work(read.store, read.root, input.work, input.branch);
}

core::Result<core::Json> manage(store::opening::StoreHandle& store, const std::filesystem::path& project_root,
                                const ManageWorkRequest& request) {
  // Passes no clock, so the default system clock judges the observation's time.
  return record_observations(store, project_root, request);
}

}  // namespace kiv::runtime::management

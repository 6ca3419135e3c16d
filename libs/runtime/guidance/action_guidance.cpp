/*
 * Gathers what the action view needs from the store and leaves the choice and the trimming to
 * shape_action_view. The project is looked up first, so a root without a project ends the call
 * before any session is read.
 */
#include "runtime/guidance/action_guidance.hpp"

#include <utility>

#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/guidance/internal/action_view.hpp"
#include "runtime/session/session_guidance.hpp"
#include "source/project/project_lookup.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::guidance {

core::Result<core::Json> build_action_guidance(store::opening::StoreHandle& store,
                                               const std::filesystem::path& project_root,
                                               core::Json stage_view,
                                               const std::optional<std::string>& session_id) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root));
  // Stays empty when no session is named; shape_action_view then skips the session's guidance, its
  // own-claim exception, the hand-off and the compaction note.
  std::optional<internal::SessionReadings> readings;
  if (session_id) {
    readings.emplace();
    readings->session_id = *session_id;
    KIV_TRY_ASSIGN(readings->guidance, session::build_session_guidance(store, project.id, *session_id));
    KIV_TRY_ASSIGN(readings->compaction,
                   compaction::evaluate_compaction_guidance(store, project_root, *session_id, false));
  }
  return internal::shape_action_view(std::move(stage_view), readings);
}

}  // namespace kiv::runtime::guidance

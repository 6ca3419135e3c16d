#include "runtime/session/session_selection.hpp"

#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::session {

core::Result<store::sessions::SessionRecord> select_active_session(
    store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
    const Selection& selection, const std::optional<std::string>& work_key) {
  std::optional<std::string> work_item_id;
  if (work_key) {
    KIV_TRY_ASSIGN(work_item_id, store::sessions::find_work_id_by_key(store, project.id, *work_key));
  }
  return store::sessions::select_active_session(store, project.id,
                                                {.session_id = selection.session,
                                                 .work_item_id = std::move(work_item_id),
                                                 .agent_id = selection.agent,
                                                 .branch_id = project.current_branch_id});
}

}  // namespace kiv::runtime::session

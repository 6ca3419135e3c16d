/*
 * Resolves a partial identity to one session record and, when a session named by id is turned
 * down, adds the reason to the error. The work key is first turned into a work item id, then the
 * store does the matching. Only a NotFound for a named session leads to mismatch, which loads that
 * session by id alone and reports the first difference it finds.
 */
#include "runtime/session/session_selection.hpp"

#include <fmt/format.h>

#include "store/sessions/session_lookups.hpp"

namespace kiv::runtime::session {
namespace {

// The work key of a session's work item, or its id when it is no longer projected.
core::Result<std::string> work_key_of(store::opening::StoreHandle& store, const std::string& project_id,
                                      const std::string& work_item_id) {
  auto work = store::sessions::work_external_key(store, project_id, work_item_id);
  if (!work) {
    // Only NotFound falls back to the id; another store error goes up, so a failed read is not
    // passed off as a work key.
    if (work.error().kind != core::ErrorKind::NotFound) return core::fail(std::move(work).error());
    return work_item_id;
  }
  return work->record.meta.external_key;
}

// Why the named session is not the one the caller asked for, or nothing
// when the session itself is unknown.
core::Result<std::optional<std::string>> mismatch(store::opening::StoreHandle& store,
                                                  const std::string& project_id, const Selection& selection,
                                                  const std::optional<std::string>& work_key,
                                                  const std::optional<std::string>& work_item_id) {
  auto session = store::sessions::load_session(store, project_id, *selection.session);
  if (!session) {
    // An unknown session gives an empty reason, and the caller then returns the store's own error
    // unchanged.
    if (session.error().kind != core::ErrorKind::NotFound) return core::fail(std::move(session).error());
    return std::optional<std::string>();
  }
  // Status comes first, so a session that is no longer active is reported as such even when its
  // work item or agent differs too.
  if (session->status != "active")
    return std::optional<std::string>(fmt::format(
        "session {} is {}; start a new session (kiv session start) to go on", session->id, session->status));
  // Both sides are optional, so a session without a work item also differs from a requested one;
  // the block then words the two cases apart.
  if (work_item_id && session->work_item_id != work_item_id) {
    // The key is present here because the caller sets work_item_id only after resolving one.
    const std::string wanted = *work_key;
    if (!session->work_item_id)
      return std::optional<std::string>(fmt::format(
          "session {} was started without a work item, so it cannot act for {}; start one for it (kiv "
          "session start --work {} --claim)",
          session->id, wanted, wanted));
    KIV_TRY_ASSIGN(const std::string bound, work_key_of(store, project_id, *session->work_item_id));
    return std::optional<std::string>(fmt::format(
        "session {} is bound to work {}, not {}; a session serves one work item: use the session of {} or "
        "start one for it (kiv session start --work {} --claim)",
        session->id, bound, wanted, wanted, wanted));
  }
  if (selection.agent && session->agent_id != *selection.agent)
    return std::optional<std::string>(fmt::format("session {} belongs to agent {}, not {}", session->id,
                                                  session->agent_id, *selection.agent));
  // The branch is not compared here, since the lookup of a named session does not depend on it.
  return std::optional<std::string>();
}

}  // namespace

core::Result<store::sessions::SessionRecord> select_active_session(
    store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
    const Selection& selection, const std::optional<std::string>& work_key) {
  std::optional<std::string> work_item_id;
  if (work_key) {
    // An unknown key fails here, before a session is looked up, so the error names the work item.
    KIV_TRY_ASSIGN(work_item_id, store::sessions::find_work_id_by_key(store, project.id, *work_key));
  }
  auto selected = store::sessions::select_active_session(store, project.id,
                                                         {.session_id = selection.session,
                                                          .work_item_id = work_item_id,
                                                          .agent_id = selection.agent,
                                                          .branch_id = project.current_branch_id});
  // A named session that exists says why it does not match, after the usual text.
  if (selected || !selection.session || selected.error().kind != core::ErrorKind::NotFound) return selected;
  KIV_TRY_ASSIGN(const std::optional<std::string> why,
                 mismatch(store, project.id, selection, work_key, work_item_id));
  if (!why) return selected;
  // The usual text stays in front, giving for example "<usual text>: session S belongs to agent A,
  // not B".
  return core::fail(core::Error::not_found(fmt::format("{}: {}", selected.error().text, *why)));
}

}  // namespace kiv::runtime::session

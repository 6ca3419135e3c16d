/*
 * Works out which work item and session a context request is about, and which goals and entities
 * belong to that context. The boundary from open_workstream_boundary, possibly null, is what
 * select_work takes as `scoped`; when it is set, each lookup goes through it instead of the store.
 * An explicit work key comes before the work of a session, and that before the one current work
 * item of the sources. A lookup that finds nothing mostly ends in a SelectionBasis value, while
 * other errors go back to the caller.
 */
#include "context/selection/work_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace kiv::context::selection {
namespace {

bool is_not_found(const core::Error& e) {
  return e.kind == core::ErrorKind::NotFound;
}

core::Error session_mismatch() {
  return core::Error::invalid_input("context session does not match the selected work, agent or branch");
}

}  // namespace

// The enumerator's value is the index, so the names must stay in the order of SelectionBasis:
// Session is 3 and gives "session". A new enumerator needs its name at the same position and a
// larger array.
std::string_view basis_name(SelectionBasis basis) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "explicit_work", "explicit_work_detached_session", "explicit_work_missing",
      "session",       "session_work_retired",           "source_current",
      "none"};
  return kNames[static_cast<size_t>(basis)];
}

core::Result<std::unique_ptr<reads::ScopedRead>> open_workstream_boundary(
    reads::ContextReads& store, const reads::ProjectRecord& project, const request::ContextRequest& request,
    const std::optional<ReaderScope>& reader_scope) {
  // A caller's own scope is used as given, without asking for the catalog mode.
  if (reader_scope) return store.open_scoped_read(project.id, reader_scope->principal, reader_scope->binding);
  KIV_TRY_ASSIGN(bool source_mode, store.catalog_is_source_mode(project.id));
  if (!source_mode) return std::unique_ptr<reads::ScopedRead>();
  KIV_TRY_ASSIGN(std::vector<reads::WorkstreamCatalogEntry> catalog,
                 store.read_workstream_catalog(project.id));
  // The local owner gets one grant for each catalog entry, at the authority version just read; an
  // empty catalog gives a principal without grants.
  reads::ReadPrincipal principal{project.id, std::string(kLocalOwnerRole), {}};
  for (const auto& w : catalog) principal.grants.push_back({w.workstream_id, w.authority_version, true});
  return store.open_scoped_read(project.id, principal, {request.session_id, request.work_item_key});
}

core::Result<WorkSelection> select_work(reads::ContextReads& store, const reads::ProjectRecord& project,
                                        const std::optional<std::string>& context_branch,
                                        const request::ContextRequest& request, reads::ScopedRead* scoped) {
  // Checked before any read. A detached selection returns before the session step below, so a
  // session ID given with it would otherwise be ignored without a word.
  if (request.detached && (!request.work_item_key || request.session_id))
    return core::fail(
        core::Error::invalid_input("detached context requires explicit work and no session ID"));

  WorkSelection out;
  if (request.work_item_key) {
    auto found = scoped ? scoped->resolve_visible_work(*request.work_item_key)
                        : store.find_work_item_by_key(project.id, *request.work_item_key);
    if (!found) {
      // Only a missing work item becomes a basis. This return comes before the session step, so
      // the result then holds neither work nor session.
      if (!is_not_found(found.error())) return core::fail(std::move(found).error());
      out.basis = SelectionBasis::ExplicitWorkMissing;
      return out;
    }
    out.work = std::move(*found);
    if (request.detached) {
      out.basis = SelectionBasis::ExplicitWorkDetachedSession;
      return out;
    }
  }

  if (request.session_id) {
    // A session named by ID has to exist: not found is returned as an error here, unlike in the
    // search for an active session below.
    KIV_TRY_ASSIGN(reads::SessionRecord session, scoped
                                                     ? scoped->resolve_visible_session(*request.session_id)
                                                     : store.load_session(project.id, *request.session_id));
    // Two absent branches match, but a session without a branch does not match a given one. The
    // agent and the work are compared only when the request names them.
    if (session.branch_id != context_branch) return core::fail(session_mismatch());
    if (request.agent_id && session.agent_id != *request.agent_id) return core::fail(session_mismatch());
    if (out.work && session.work_item_id != out.work->item.meta.id) return core::fail(session_mismatch());
    out.session = std::move(session);
  } else {
    std::optional<std::string> work_id =
        out.work ? std::optional<std::string>(out.work->item.meta.id) : std::nullopt;
    auto session = scoped ? scoped->find_visible_active_session(work_id, request.agent_id, context_branch)
                          : store.select_active_session(project.id, std::nullopt, work_id, request.agent_id,
                                                        context_branch);
    // Having no active session is a normal outcome and leaves `session` empty; any other error
    // ends the selection.
    if (session)
      out.session = std::move(*session);
    else if (!is_not_found(session.error()))
      return core::fail(std::move(session).error());
  }

  if (out.work) {
    out.basis = SelectionBasis::ExplicitWork;
  } else if (out.session && out.session->work_item_id) {
    // The session holds the work item's ID, not its external key, so outside a boundary the lookup
    // goes by ID. If the work is gone, the session is still returned, with SessionWorkRetired as
    // the basis.
    const std::string& id = *out.session->work_item_id;
    auto work = scoped ? scoped->resolve_visible_work(id) : store.work_external_key(project.id, id);
    if (!work) {
      if (!is_not_found(work.error())) return core::fail(std::move(work).error());
      out.basis = SelectionBasis::SessionWorkRetired;
      return out;
    }
    out.work = std::move(*work);
    out.basis = SelectionBasis::Session;
  } else {
    KIV_TRY_ASSIGN(
        std::vector<reads::SourcedWorkItem> current,
        scoped ? scoped->list_visible_current_work_items() : store.list_current_work_items(project.id));
    // Two or more current items are refused instead of picking one; the message lists their keys
    // in the order read, such as "W-1, W-10, W-2".
    if (current.size() >= 2) {
      std::string keys;
      for (const auto& w : current) keys += (keys.empty() ? "" : ", ") + w.item.meta.external_key;
      return core::fail(core::Error::invalid_input("multiple current work items; specify --work: " + keys));
    }
    if (current.empty()) {
      out.basis = SelectionBasis::None;
      return out;
    }
    out.work = std::move(current[0]);
    out.basis = SelectionBasis::SourceCurrent;
  }

  // Catches a session without a work item that meets a current item from the sources: an empty
  // work_item_id differs from every ID.
  if (out.session && out.work && out.session->work_item_id != out.work->item.meta.id)
    return core::fail(core::Error::invalid_input(
        "selected session is not bound to the resolved work; specify --work to select its matching session"));
  return out;
}

bool is_closed_goal_status(std::string_view status) {
  static constexpr std::array<std::string_view, 6> kClosed = {"done",      "retired",  "canceled",
                                                              "cancelled", "archived", "completed"};
  // Only the status is lowered, so entries in kClosed must be lower case or they can never match.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto closed : kClosed) {
    // std::equal takes its length from `closed`, so without this check a shorter status would be
    // read past its end. It also keeps "done " open, as no entry has five characters.
    if (closed.size() != status.size()) continue;
    if (std::equal(closed.begin(), closed.end(), status.begin(),
                   [&](char a, char b) { return a == lower(b); }))
      return true;
  }
  return false;
}

// Without keys the result is the visible goals that are not closed. With keys a closed goal is
// returned too, in the order of the visible list and once even if its key is repeated.
core::Result<std::vector<reads::Goal>> select_workstream_goals(reads::ScopedRead& scoped,
                                                               const std::vector<std::string>& goal_keys) {
  KIV_TRY_ASSIGN(std::vector<reads::Goal> visible, scoped.list_visible_goals());
  std::vector<reads::Goal> out;
  if (goal_keys.empty()) {
    for (auto& g : visible)
      if (!is_closed_goal_status(g.status)) out.push_back(std::move(g));
    return out;
  }
  std::set<std::string_view> wanted;
  for (const auto& key : goal_keys) {
    bool seen = std::any_of(visible.begin(), visible.end(),
                            [&key](const reads::Goal& g) { return g.meta.external_key == key; });
    // One key that is not among the visible goals fails the whole call, whether the goal is hidden
    // or does not exist.
    if (!seen)
      return core::fail(
          core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::AccessDenied)));
    wanted.insert(key);
  }
  // Goals are moved out only after all keys are checked, because the check above reads their keys
  // from `visible`.
  for (auto& g : visible)
    if (wanted.contains(g.meta.external_key)) out.push_back(std::move(g));
  return out;
}

// The order is fixed: goals, then hard, soft, info and unknown rules, then decisions and evidence.
// Rules in not_applicable are left out, and an ID present in two lists appears twice.
std::vector<ContextEntity> collect_context_entities(const std::vector<reads::Goal>& goals,
                                                    const rules::RuleContext& rules,
                                                    const ResolvedIds& dependencies) {
  std::vector<ContextEntity> out;
  for (const auto& g : goals) out.push_back({"goals", g.meta.id});
  for (const auto* list : {&rules.hard, &rules.soft, &rules.info})
    for (const auto& r : *list) out.push_back({"rules", r.item.meta.id});
  for (const auto& e : rules.unknown) out.push_back({"rules", e.rule.item.meta.id});
  for (const auto& id : dependencies.accepted_decisions) out.push_back({"decisions", id});
  for (const auto& id : dependencies.uncertain_decisions) out.push_back({"decisions", id});
  for (const auto& id : dependencies.evidence) out.push_back({"evidence", id});
  return out;
}

}  // namespace kiv::context::selection

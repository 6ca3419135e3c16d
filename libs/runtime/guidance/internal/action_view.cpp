/*
 * Turns a stage view into an action view. The guidance is chosen and measured first, on the
 * untouched stage view, because the choice reads fields that the later steps may remove. Then the
 * general response view shaping runs, repeats are dropped if the context is complete, and the
 * guidance, the compaction note and a fresh response_view record are added. An error in the choice
 * or the size check ends the call before anything is shaped.
 */
#include "runtime/guidance/internal/action_view.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/codec/record.hpp"
#include "runtime/response_view/internal/view_members.hpp"
#include "runtime/response_view/response_view.hpp"

namespace kiv::runtime::guidance::internal {
namespace {

using core::ActionGuidance;
using core::Json;
using core::guidance::new_guidance_item;
using response_view::internal::is_text;
using response_view::internal::is_true;
using response_view::internal::member_at;
using response_view::internal::member_or_null;

ActionGuidance incomplete_context() {
  return new_guidance_item("Required context is incomplete",
                           "context.completeness.issues and source freshness",
                           "Resolve the listed required gaps for this work, then prepare again",
                           "Required sources, rules or work contract change");
}

// The basis sends the agent to diagnostics and active_claims, so these two must not be dropped
// from the view.
ActionGuidance readiness_blockers() {
  return new_guidance_item(
      "Work has readiness blockers", "diagnostics and active_claims in this response",
      "Resolve this work's blockers or conflicting claim; do not repair unrelated ledger items",
      "Relevant source, dependency or claim changes");
}

// The basis names two management fields, which is why drop_repeated_fields leaves them in place.
ActionGuidance unrecorded_management() {
  return new_guidance_item(
      "Management assessment has changed or has not been recorded",
      "management.record_required and contract_fingerprint",
      "Consume required context; record known observations once without inventing missing facts",
      "Scope, dependencies, execution outcome or waiting state changes");
}

// "This work's next_action" is the one inside the work item; the top-level next_action is dropped
// from the same view.
ActionGuidance proceed() {
  return new_guidance_item("Required context is complete and no higher-priority blocker is present",
                           "Current work, claims and management requirements",
                           "Consume the rendered context and follow this work's next_action using the "
                           "existing session/claim rules",
                           "Scope change, wait, uncertain result, completed compaction or handoff");
}

bool context_complete(const Json& stage_view) {
  return is_true(member_at(stage_view, {"context", "completeness", "complete"}));
}

bool any_of_texts(const Json* member, std::initializer_list<std::string_view> texts) {
  return std::ranges::any_of(texts, [&](std::string_view text) { return is_text(member, text); });
}

// A session's own claim makes the readiness evaluation report the work as
// claimed and not selectable; that is the caller holding the work, not a
// blocker. Anything beyond those two codes, or a claim of another session,
// still blocks.
bool blockers_are_own_claim(const Json& stage_view, const std::string& session_id) {
  const Json* claims = member_at(stage_view, {"active_claims"});
  // all_of holds for an empty list, so without this test unready work that nobody has claimed
  // would pass as the caller's own.
  if (!claims || !claims->is_array() || claims->empty()) return false;
  if (!std::ranges::all_of(
          *claims, [&](const Json& claim) { return is_text(member_at(claim, {"session_id"}), session_id); }))
    return false;
  // Any other status, such as "blocked", stops the work whoever holds the claim.
  if (!any_of_texts(member_at(stage_view, {"work", "status"}),
                    {"planned", "ready", "claimed", "in_progress"}))
    return false;
  const Json* diagnostics = member_at(stage_view, {"diagnostics"});
  // An empty list passes, since the claim alone then explains the missing readiness. With
  // "active_claim" and "dependency_unresolved" the second code fails the test and the work counts
  // as blocked.
  return diagnostics && diagnostics->is_array() &&
         std::ranges::all_of(*diagnostics, [](const Json& diagnostic) {
           return any_of_texts(member_at(diagnostic, {"code"}), {"status_not_selectable", "active_claim"});
         });
}

// The order of the tests is the precedence: the first that holds returns, and each later one
// relies on those above having failed.
core::Result<ActionGuidance> choose_guidance(const Json& stage_view,
                                             const std::optional<SessionReadings>& session) {
  if (session && session->guidance) return *session->guidance;
  if (!context_complete(stage_view)) return incomplete_context();
  if (!is_true(member_at(stage_view, {"ready"})) &&
      !(session && blockers_are_own_claim(stage_view, session->session_id)))
    return readiness_blockers();
  if (session && is_text(member_at(session->compaction, {"state"}), "handoff_candidate")) {
    // These texts come from the compaction evaluation, so they are read and checked here.
    // Unreadable guidance ends the call with a Json error instead of falling through to weaker
    // advice.
    auto read = core::codec::read<ActionGuidance>(member_or_null(session->compaction, {"guidance"}));
    if (!read) return core::fail(core::Error::json(read.error().text));
    return std::move(*read);
  }
  if (is_true(member_at(stage_view, {"management", "record_required"}))) return unrecorded_management();
  return proceed();
}

// With complete context the agent reads the view in full, so every fact is
// said once: repeats of the work context's source versions, of the work item
// in the management assessment and of the stage code are left out.
void drop_repeated_fields(Json& view, Json& omitted) {
  const Json* identity_versions = member_at(view, {"context", "work_context", "identity", "source_versions"});
  const Json* completeness_versions = member_at(view, {"context", "completeness", "source_versions"});
  // The list in completeness is dropped only if it equals the identity's, so a difference between
  // the two stays visible to the agent.
  if (identity_versions && completeness_versions && identity_versions->is_array() &&
      core::json::json_equal(*identity_versions, *completeness_versions)) {
    // The erase destroys what completeness_versions points to; the pointer must not be used after
    // this.
    view["context"]["completeness"].erase("source_versions");
    omitted.push_back("context.completeness.source_versions");
  }
  if (auto management = view.find("management"); management != view.end() && management->is_object()) {
    // erase returns how many members it removed, so only fields that were really present are
    // reported as omitted.
    for (std::string_view key :
         {"scope", "next_action", "work", "work_id", "work_revision", "source_ref", "branch_id"})
      if (management->erase(std::string(key)) > 0) omitted.push_back("management." + std::string(key));
    if (auto decision = management->find("decision"); decision != management->end() && decision->is_object())
      if (decision->erase("optional_maintenance") > 0)
        omitted.push_back("management.decision.optional_maintenance");
  }
  if (view.erase("next_action") > 0) omitted.push_back("next_action");
}

void note_compaction(Json& view, const Json& compaction) {
  const Json* event_id = member_at(compaction, {"observation_event_id"});
  // This must come before the lookup of continuity below, which would add that member to a view
  // that lacks it.
  if (!event_id || event_id->is_null()) return;
  Json& continuity = view["continuity"];
  if (!continuity.is_object()) continuity = Json::object();
  // A state or percentage that the evaluation does not give is written as null, so the note always
  // has the same three members.
  continuity["compaction"] = {
      {"state", member_or_null(compaction, {"state"})},
      {"observation_event_id", *event_id},
      {"post_compaction_percent", member_or_null(compaction, {"post_compaction_percent"})}};
}

}  // namespace

core::Result<Json> shape_action_view(Json stage_view, const std::optional<SessionReadings>& session) {
  if (!stage_view.is_object())
    return core::fail(core::Error::invalid_input("action view needs a stage view object"));
  KIV_TRY_ASSIGN(ActionGuidance chosen, choose_guidance(stage_view, session));
  KIV_TRY(core::guidance::check_guidance_budget(chosen));

  // Read before stage_view is moved from; the same value sets "ok" and decides whether repeats are
  // dropped.
  const bool complete = context_complete(stage_view);
  stage_view["ok"] = complete;
  Json view = response_view::shape_response_view(std::move(stage_view));
  Json omitted = Json::array();
  // Starts from the fields the general shaping has left out, so the final list covers both steps.
  // It is copied now because response_view is replaced as a whole further down.
  if (const Json* shaped = member_at(view, {"response_view", "omitted_fields"}); shaped && shaped->is_array())
    omitted = *shaped;
  if (complete) drop_repeated_fields(view, omitted);
  view["guidance"] = core::codec::to_json(chosen);
  if (session) note_compaction(view, session->compaction);
  view["response_view"] = {{"version", 1},
                           {"view", "action"},
                           {"omitted_fields", std::move(omitted)},
                           {"guidance_max_bytes", core::guidance::kGuidanceByteBudget}};
  return view;
}

}  // namespace kiv::runtime::guidance::internal

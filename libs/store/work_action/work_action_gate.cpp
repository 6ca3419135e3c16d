/*
 * Decides whether a change to a work item may go ahead, stopping at the first rule that fails and
 * writing nothing. The gate settles host edits first, which may activate a draft or confirm
 * ordinary work, and then judges a work action by its session, claims, freshness and evidence.
 * Ordinary confirmation ends in the draft activation check, so both follow the same rules.
 * Activation collects the missing pieces up front, so that one refusal can name them together.
 */
#include "store/work_action/work_action_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/json/reader.hpp"
#include "core/mutation/host_edit.hpp"
#include "core/mutation/request.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/query/evidence_currency.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/session_record.hpp"
#include "store/work_action/work_action_checks.hpp"

namespace kiv::store::work_action {
namespace {

using core::WorkAction;
using core::WorkStatus;

// Rewraps a codec failure as a Json error carrying the same text, so callers can pass it on with
// KIV_TRY_ASSIGN.
template <class T>
core::Result<T> decode(const core::Json& value) {
  auto decoded = core::codec::read<T>(value);
  if (!decoded) return core::fail(core::Error::json(decoded.error().text));
  return std::move(*decoded);
}

// Works on the raw JSON, so it can run before the target is decoded. A target that is not an
// object, or a flag that is absent or not a boolean, counts as not archived.
bool is_archived(const core::Json& target) {
  if (!target.is_object()) return false;
  auto archived = target.find("archived");
  return archived != target.end() && archived->is_boolean() && archived->get<bool>();
}

// What a work action demands beyond an unclaimed-by-others work item.
struct ActionRules {
  // The acting session itself must hold a live claim on the work.
  bool own_claim;
  // The work must pass require_fresh_work on the session's branch.
  bool fresh;
  // Handed on to require_fresh_work, so it has no effect while fresh is false.
  bool ignore_own_blocker;
};

// The values are in field order: own claim, fresh, ignore own blocker. For example, Progress gives
// true, true, false, so it needs a claim and fresh work and is refused while the item has a
// blocker text.
ActionRules action_rules(WorkAction action) {
  switch (action) {
    case WorkAction::Progress:
      return {true, true, false};
    case WorkAction::Block:
      // Freshness is not asked for, so work can be marked blocked even when a source is stale or a
      // dependency is unfinished.
      return {true, false, false};
    case WorkAction::Unblock:
      // The item's own blocker has to be ignored here, or the very text this action is meant to
      // clear would refuse it.
      return {false, true, true};
    case WorkAction::Cancel:
    case WorkAction::Reopen:
      return {false, false, false};
    case WorkAction::Complete:
      // The own blocker is left out of the freshness check because the gate judges it through
      // check_active_blocker after the bound evidence.
      return {true, true, true};
  }
  // Reached only by a value outside the enumerators, which gets the same demands as Progress.
  return {true, true, false};
}

// Validates the confirmation record against the item's key and criteria, then checks status,
// claims, blocker and freshness, and finally applies the activation rules. Each stage returns its
// own error, so the order decides which one the caller sees.
core::Status check_ordinary_confirmation(sqlite::Connection& connection, const std::string& project_id,
                                         uint64_t evaluation_revision,
                                         const core::mutation::MutationPatch& request,
                                         const core::Json& target_value) {
  KIV_TRY_ASSIGN(core::WorkItem work, decode<core::WorkItem>(target_value));
  // Stays null when changes is not an object or lacks the member, which leaves it to the decoder
  // to judge an absent record like any other value.
  core::Json record(nullptr);
  if (request.changes.is_object()) {
    auto found = request.changes.find("ordinary_completion");
    if (found != request.changes.end()) record = *found;
  }
  KIV_TRY_ASSIGN(core::OrdinaryCompletion completion, decode<core::OrdinaryCompletion>(record));
  KIV_TRY(core::ordinary::validate_ordinary_completion(completion, work.meta.external_key, work.acceptance));
  if (work.status != WorkStatus::Planned && work.status != WorkStatus::Ready &&
      work.status != WorkStatus::InProgress) {
    return core::fail(
        core::Error::invalid_transition("ordinary confirmation requires active work; draft, cancelled and "
                                        "completed work need their explicit lifecycle action"));
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // A live claim of any session refuses the confirmation, since no session is passed in that could
  // be exempted.
  KIV_TRY_ASSIGN(bool held, held_claim_exists(connection, project_id, work.meta.id, now));
  if (held) {
    return core::fail(
        core::Error::claim_conflict("finish or release the active execution before ordinary confirmation"));
  }
  // The freshness check below would also catch the blocker text, but inside a JSON list. Testing
  // it here first gives it a plain message.
  KIV_TRY(check_active_blocker(work));
  KIV_TRY(require_fresh_work(connection, project_id, evaluation_revision, work, std::nullopt, false));
  // Confirming ordinary work asks everything of the work that activating it would.
  core::WorkItem as_draft = work;
  // check_draft_activation refuses every status but Draft, so it is given a copy. The decoded item
  // keeps its real status.
  as_draft.status = WorkStatus::Draft;
  return check_draft_activation(connection, project_id, evaluation_revision, as_draft);
}

// Every active source has to declare the minimal profile. A project with no active source is not
// minimal and so falls under the stricter standard rules. A configuration that does not parse is
// an error rather than a "no".
core::Result<bool> project_profile_is_minimal(sqlite::Connection& connection, const std::string& project_id) {
  std::vector<core::Json> configurations;
  KIV_TRY_ASSIGN(
      sqlite::Statement rows,
      connection.query("SELECT config_json FROM sources WHERE project_id=?1 AND active=1", project_id));
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string text, rows.get<std::string>(0));
    auto parsed = core::json::parse(text);
    if (!parsed) return core::fail(core::Error::json(parsed.error().text));
    configurations.push_back(std::move(*parsed));
  }
  return !configurations.empty() && context_profile_is_minimal(configurations);
}

// Follows active "supports" edges from active sources. The goals themselves are not joined, so a
// key may name a goal that does not exist, and callers must look each one up. The query sets no
// order, and two sources declaring the same link give the key twice.
core::Result<std::vector<std::string>> linked_goal_keys(sqlite::Connection& connection,
                                                        const std::string& project_id,
                                                        const std::string& work_key) {
  std::vector<std::string> keys;
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query("SELECT e.to_key FROM edges e JOIN sources s ON s.id=e.source_id AND "
                                  "s.project_id=e.project_id WHERE e.project_id=?1 AND e.active=1 AND "
                                  "s.active=1 AND e.from_kind='work_item' AND e.from_key=?2 AND "
                                  "e.to_kind='goal' AND e.relation='supports'",
                                  project_id, work_key));
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string key, rows.get<std::string>(0));
    keys.push_back(std::move(key));
  }
  return keys;
}

// The baseline goal that intake creates stands for no confirmed intent.
bool is_intake_placeholder(const projection::ProjectedRow<core::Goal>& goal) {
  std::string locator = goal.source->locator;
  // Turns a locator such as a\.kiv\intake\goal.md into a/.kiv/intake/goal.md, the only form
  // is_intake_path recognises. It works on a copy, so the row keeps its own spelling.
  std::ranges::replace(locator, '\\', '/');
  return is_intake_path(locator) && goal.record.title == "Establish a verified project baseline";
}

// All conditions must hold together: a fresh primary source, a title, a live status, a
// description, and not being the intake placeholder.
bool goal_supports_activation(const projection::ProjectedRow<core::Goal>& goal) {
  static constexpr std::string_view kLiveStatuses[] = {"active", "confirmed", "approved", "in_progress"};
  std::string status = goal.record.status;
  // Lowers ASCII letters only, independent of locale, so "Active" matches "active" and other bytes
  // stay as they are.
  std::ranges::transform(status, status.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool live = std::ranges::find(kLiveStatuses, status) != std::end(kLiveStatuses);
  // Either part is enough: a goal with a blank summary still passes when its success criteria are
  // valid.
  const bool described =
      !core::text::is_blank(goal.record.summary) ||
      core::completion::validate_acceptance_criteria(goal.record.success_criteria).has_value();
  return goal.source->role == "primary" && goal.source->freshness == core::SourceFreshness::Fresh &&
         !core::text::is_blank(goal.record.title) && live && described && !is_intake_placeholder(goal);
}

// A work item id, when present, decides alone. The scope is consulted only without one, so
// evidence carrying another item's id does not belong here even if its scope holds "*".
bool evidence_belongs_to(const core::Evidence& evidence, const core::WorkItem& work) {
  if (evidence.work_item_id) return *evidence.work_item_id == work.meta.id;
  return std::ranges::any_of(evidence.scope, [&](const std::string& entry) {
    return entry == work.meta.external_key || entry == "*";
  });
}

}  // namespace

// A request with neither a host edit nor a work action passes. A host edit must come without a
// session and a work action must come with one, so a request carrying both is refused either way.
core::Status check_work_action_gate(sqlite::Connection& connection, const std::string& project_id,
                                    uint64_t evaluation_revision,
                                    const core::mutation::MutationPatch& request,
                                    const core::Json& target_value,
                                    const std::optional<std::string>& session_id) {
  // Plain field edits are not lifecycle changes, so the archived test below lets them through.
  const bool lifecycle_host_edit =
      request.host_edit && request.host_edit->action != core::mutation::HostEditAction::Fields;
  if ((request.work_action || lifecycle_host_edit) && is_archived(target_value)) {
    return core::fail(
        core::Error::rule_violation("restore archived work before performing lifecycle actions"));
  }
  if (request.host_edit) {
    KIV_TRY(core::mutation::validate_host_edit(*request.host_edit));
    if (session_id) {
      return core::fail(
          core::Error::invalid_input("host edits record provenance without creating an Agent session"));
    }
    switch (request.host_edit->action) {
      case core::mutation::HostEditAction::Fields:
        break;
      // The activation is judged on the decoded target as it stands, at the caller's evaluation
      // revision.
      case core::mutation::HostEditAction::ActivateDraft: {
        KIV_TRY_ASSIGN(core::WorkItem work, decode<core::WorkItem>(target_value));
        KIV_TRY(check_draft_activation(connection, project_id, evaluation_revision, work));
        break;
      }
      case core::mutation::HostEditAction::ConfirmOrdinary:
        KIV_TRY(
            check_ordinary_confirmation(connection, project_id, evaluation_revision, request, target_value));
        break;
    }
  }
  // Host edits without a work action are finished here. Everything below may rely on a binding
  // being present.
  if (!request.work_action) return {};
  const core::work_action::WorkActionBinding& binding = *request.work_action;
  KIV_TRY(core::mutation::validate_request(request));
  KIV_TRY_ASSIGN(core::WorkItem work, decode<core::WorkItem>(target_value));
  // Catches work that has moved on since the action was bound: an action bound from InProgress is
  // refused if the item is Completed by now.
  if (work.status != binding.from) {
    return core::fail(
        core::Error::source_conflict("work state differs from the action's bound starting state"));
  }
  if (!session_id) {
    return core::fail(core::Error::invalid_input("work actions require an explicit work-bound session"));
  }
  // The session must exist in this project, be active and sit on an active branch before its link
  // to the work is looked at. Its branch is used further down for freshness and evidence.
  KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(connection, project_id, *session_id));
  KIV_TRY(sessions::require_session_active(session));
  KIV_TRY(sessions::require_active_branch(connection, project_id, session.branch_id));
  if (!session.work_item_id || *session.work_item_id != work.meta.id) {
    return core::fail(
        core::Error::invalid_input("work action session must be bound to the exact target work"));
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  // Applies to every action, including Cancel and Reopen, which need no claim of their own. The
  // same now serves both claim queries, so they judge expiry at one instant.
  KIV_TRY_ASSIGN(bool other,
                 other_session_claim_exists(connection, project_id, work.meta.id, now, session.id));
  if (other) {
    return core::fail(core::Error::claim_conflict(
        "another session holds this work; release or hand off that runtime claim first"));
  }
  const ActionRules rules = action_rules(binding.action);
  if (rules.own_claim) {
    KIV_TRY_ASSIGN(bool own, own_claim_exists(connection, project_id, work.meta.id, now, session));
    if (!own) {
      return core::fail(core::Error::claim_conflict(
          "this work action requires an unexpired runtime claim held by its creating session"));
    }
  }
  if (rules.fresh) {
    // The session's branch is used here, whereas the host edit paths evaluate without a branch.
    KIV_TRY(require_fresh_work(connection, project_id, evaluation_revision, work, session.branch_id,
                               rules.ignore_own_blocker));
  }
  // Evidence is judged before the blocker text, so when both are wrong the evidence refusal is the
  // one returned.
  if (binding.completion) {
    KIV_TRY(check_completion_evidence(connection, project_id, work, session.branch_id, *binding.completion));
    KIV_TRY(check_active_blocker(work));
  }
  return {};
}

namespace {

// Shared by both goal entries in draft_activation_needs. The statuses named in it have to agree
// with kLiveStatuses, which makes the actual decision.
constexpr std::string_view kGoalNeed =
    "the key of a confirmed goal it supports (kiv object list goal lists them); a goal is confirmed when its "
    "status is active, confirmed, approved or in_progress and it has a summary or success criteria, in a "
    "fresh primary goals source; the intake baseline goal is a placeholder and does not count (add one to "
    "the goals document, e.g. a heading \"# Title {#my-goal status=active}\" followed by a summary "
    "paragraph)";

// The needs of `work` appended to a refusal of its activation, so that one
// refusal names every missing piece.
core::Error with_needs(core::Error error, const std::string& work_key, const std::vector<DraftNeed>& needs) {
  // Only the text grows. The error keeps its kind, and with no needs its text is left unchanged
  // too.
  if (!needs.empty()) error.text += "; " + draft_next_action(work_key, needs);
  return error;
}

}  // namespace

// Collects needs instead of stopping at the first, though a failed read still returns an error. An
// empty list does not promise that activation will pass: claims, freshness, the rules source and
// the state of the milestone's plan are judged only in check_draft_activation.
core::Result<std::vector<DraftNeed>> draft_activation_needs(sqlite::Connection& connection,
                                                            const std::string& project_id,
                                                            const core::WorkItem& work) {
  std::vector<DraftNeed> needs;
  if (!core::completion::validate_acceptance_criteria(work.acceptance))
    needs.push_back({"acceptance", "a list of distinct, non-blank acceptance criteria"});
  if (core::text::is_blank(work.title)) needs.push_back({"title", "a title"});
  if (core::text::is_blank(work.next_action)) needs.push_back({"next_action", "the concrete next step"});
  KIV_TRY_ASSIGN(bool minimal, project_profile_is_minimal(connection, project_id));
  // Minimal projects may leave the milestone out; in others a blank one counts as missing.
  if (!minimal && (!work.milestone || core::text::is_blank(*work.milestone)))
    needs.push_back({"milestone", "the key of the plan milestone it belongs to"});
  KIV_TRY_ASSIGN(std::vector<std::string> goals,
                 linked_goal_keys(connection, project_id, work.meta.external_key));
  std::vector<std::string> unfit;
  for (const std::string& key : goals) {
    auto goal = projection::find_projected_goal(connection, project_id, key);
    // A linked goal that does not exist becomes a need the user can act on, while any other lookup
    // error ends the collection.
    if (!goal && goal.error().kind != core::ErrorKind::NotFound) return core::fail(std::move(goal.error()));
    if (!goal || !goal_supports_activation(*goal)) unfit.push_back(key);
  }
  if (goals.empty()) needs.push_back({"goal", std::string(kGoalNeed)});
  // One unfit goal is enough, even beside good ones, because activation requires every linked goal
  // to qualify. This entry and the one above never appear together, since a key can only be unfit
  // if there was a link.
  if (!unfit.empty())
    needs.push_back(
        {"goal", fmt::format("{} (the linked {} is missing, unconfirmed, finished or a placeholder)",
                             kGoalNeed, fmt::join(unfit, ", "))});
  return needs;
}

// Words the needs as an instruction. With needs for title and next_action it reads "the draft
// still needs title, next_action (title: a title; next_action: the concrete next step)", followed
// by the two changes to save. Doubled braces in the format strings print as single ones.
std::string draft_next_action(const std::string& work_key, const std::vector<DraftNeed>& needs) {
  const std::string activate = fmt::format(
      "kiv host save --input FILE with change {{\"operation\": \"activate_draft\", \"work\": \"{}\", "
      "\"source_fingerprint\": ...}} (the request file is described in docs/INPUTS.md)",
      work_key);
  if (needs.empty()) return fmt::format("activate the draft: {}", activate);
  std::string members;
  std::string pieces;
  // Two lists grow side by side, bare member names and names with details. The separator goes in
  // before every entry but the first.
  for (const DraftNeed& need : needs) {
    if (!members.empty()) members += ", ";
    members += need.member;
    if (!pieces.empty()) pieces += "; ";
    pieces += fmt::format("{}: {}", need.member, need.detail);
  }
  return fmt::format(
      "the draft still needs {} ({}); give them in one kiv host save change {{\"operation\": \"fields\", "
      "\"kind\": \"work_item\", \"target\": \"{}\", \"source_fingerprint\": ..., \"fields\": {{...}}}}, "
      "then activate it with {}",
      members, pieces, work_key, activate);
}

// Works outward from the item's own fields to claims, freshness, project profile, milestone and
// goals. Refusals about missing pieces carry the full list of needs; those about claims, stale
// sources or the milestone's plan go out without it.
core::Status check_draft_activation(sqlite::Connection& connection, const std::string& project_id,
                                    uint64_t evaluation_revision, const core::WorkItem& work) {
  if (work.status != WorkStatus::Draft)
    return core::fail(core::Error::invalid_transition("only a draft can be explicitly activated"));
  // Every missing piece is named in whichever refusal comes first.
  KIV_TRY_ASSIGN(const std::vector<DraftNeed> needs, draft_activation_needs(connection, project_id, work));
  const std::string& key = work.meta.external_key;
  if (auto acceptance = core::completion::validate_acceptance_criteria(work.acceptance); !acceptance)
    return core::fail(with_needs(std::move(acceptance.error()), key, needs));
  // Intake work is refused here as well, whatever its fields hold. No need is recorded for that,
  // so the refusal may come out with its plain text only.
  if (core::text::is_blank(work.title) || core::text::is_blank(work.next_action) || work.kind == "intake") {
    return core::fail(with_needs(
        core::Error::rule_violation("draft needs a title, delivery acceptance and a concrete next action"),
        key, needs));
  }
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(bool held, held_claim_exists(connection, project_id, work.meta.id, now));
  if (held) {
    return core::fail(
        core::Error::claim_conflict("release existing runtime occupancy before activating a draft"));
  }
  // The final false makes the draft's own blocker text count, so a blocked draft cannot be
  // activated.
  KIV_TRY(require_fresh_work(connection, project_id, evaluation_revision, work, std::nullopt, false));
  KIV_TRY_ASSIGN(bool minimal, project_profile_is_minimal(connection, project_id));
  if (!minimal) {
    // Outside the minimal profile two things are required together: a fresh, active rules source
    // and a milestone that is not blank.
    KIV_TRY_ASSIGN(bool rules, fresh_rules_source_exists(connection, project_id));
    if (!rules || !work.milestone || core::text::is_blank(*work.milestone)) {
      return core::fail(
          with_needs(core::Error::rule_violation(
                         "standard projects retain their declared rule and milestone requirements"),
                     key, needs));
    }
  }
  // Runs for minimal projects too: a milestone is optional there, but one that is given must be
  // found and come from a fresh source.
  if (work.milestone) {
    KIV_TRY_ASSIGN(projection::ProjectedRow<core::Plan> plan,
                   projection::find_projected_plan(connection, project_id, *work.milestone));
    if (plan.source->freshness != core::SourceFreshness::Fresh)
      return core::fail(core::Error::source_stale("draft milestone is stale"));
  }
  KIV_TRY_ASSIGN(std::vector<std::string> goals,
                 linked_goal_keys(connection, project_id, work.meta.external_key));
  if (goals.empty())
    return core::fail(with_needs(
        core::Error::rule_violation("draft activation requires an explicit goal link"), key, needs));
  // Every linked goal has to qualify, so a good goal does not make up for a missing or finished
  // one beside it.
  for (const std::string& goal_key : goals) {
    auto goal = projection::find_projected_goal(connection, project_id, goal_key);
    if (!goal) return core::fail(with_needs(std::move(goal.error()), key, needs));
    if (!goal_supports_activation(*goal)) {
      return core::fail(
          with_needs(core::Error::rule_violation(
                         "draft goal is missing, unconfirmed, finished or an intake placeholder"),
                     key, needs));
    }
  }
  return {};
}

// Checks the binding's own mapping, then its criteria against the item, then each bound evidence
// against the store. It stops at the first failure, so the error names a single piece of evidence
// even when several are unfit.
core::Status check_completion_evidence(sqlite::Connection& connection, const std::string& project_id,
                                       const core::WorkItem& work,
                                       const std::optional<std::string>& branch_id,
                                       const core::completion::CompletionBinding& binding) {
  KIV_TRY(core::completion::check_acceptance_mapping(binding));
  KIV_TRY(core::completion::validate_acceptance_criteria(work.acceptance));
  // Compared as sets, so order does not matter, while a missing or an extra criterion refuses.
  // With A1 and A2 in the source and only A1 bound, the completion fails.
  std::set<std::string> bound;
  for (const auto& mapping : binding.acceptance) bound.insert(mapping.criterion);
  if (bound != std::set<std::string>(work.acceptance.begin(), work.acceptance.end())) {
    return core::fail(
        core::Error::evidence_missing("bound acceptance no longer matches every source criterion"));
  }
  for (const core::Evidence& bound_evidence : binding.evidence) {
    // The binding carries a copy of the evidence, so the stored record is read again and compared
    // whole. A change in any encoded field since binding refuses the completion.
    KIV_TRY_ASSIGN(evidence::VisibleEvidence stored,
                   evidence::latest_visible_evidence(connection, project_id, bound_evidence.id));
    const std::string id = core::ulid::canonical(stored.evidence.id);
    if (!core::json::json_equal(core::codec::to_json(stored.evidence),
                                core::codec::to_json(bound_evidence))) {
      return core::fail(core::Error::evidence_missing(fmt::format("evidence {} changed after binding", id)));
    }
    // Stays empty for evidence without a source, so the assessment can tell "no source" from a
    // source that is not fresh.
    std::optional<core::SourceFreshness> freshness;
    if (stored.source) freshness = stored.source->freshness;
    const core::query::EvidenceCurrencyReport report =
        core::query::assess_evidence_currency(stored.evidence, freshness, binding.source_sha, branch_id);
    // All three must hold: the evidence belongs to this work, it is current for the source SHA and
    // branch, and no binding is missing.
    if (!evidence_belongs_to(stored.evidence, work) ||
        report.currency != core::query::EvidenceCurrency::Current || !report.missing_bindings.empty()) {
      // Why, after the fixed text: the first reason that holds, with what the completion asked.
      std::string why;
      if (!evidence_belongs_to(stored.evidence, work))
        why = fmt::format("it is not evidence of {}", work.meta.external_key);
      else if (!report.missing_bindings.empty())
        why = fmt::format("it lacks {}", fmt::join(report.missing_bindings, ", "));
      else
        why = fmt::format(
            "{} (recorded at source SHA {}, the completion asks for {})",
            report.reasons.empty() ? std::string("its currency is unknown") : report.reasons.front(),
            stored.evidence.source_sha.value_or("none"), binding.source_sha);
      return core::fail(core::Error::evidence_missing(fmt::format(
          "evidence {} is not current, fully bound evidence for this work and branch; {}: record evidence of "
          "this work at that source SHA (kiv evidence add) and map it instead",
          id, why)));
    }
    // Work w1 with evidence at reports/unit.xml gives "w1/evidence/reports/unit.xml".
    const std::string reference =
        fmt::format("{}/evidence/{}", work.meta.external_key, stored.evidence.locator);
    // A row under that key is no collision if it comes from the work's own source. The NULL test
    // is needed separately, because in SQL NULL != ?3 is not true and evidence without a source
    // would slip through.
    KIV_TRY_ASSIGN(bool collides,
                   connection.query_value<bool>(
                       "SELECT EXISTS(SELECT 1 FROM evidence WHERE project_id=?1 AND external_key=?2 AND "
                       "(source_id IS NULL OR source_id!=?3))",
                       project_id, reference, work.meta.source_ref.source_id));
    if (collides) {
      return core::fail(core::Error::source_conflict(
          "completion report reference collides with another evidence owner; register a report at a "
          "distinct locator"));
    }
  }
  return {};
}

// Freshness comes first, so stale work is refused before any evidence is read. The false makes the
// item's own blocker text count there, which is why check_active_blocker is not called as it is in
// the gate.
core::Status check_completed_work(sqlite::Connection& connection, const std::string& project_id,
                                  uint64_t evaluation_revision, const core::WorkItem& work,
                                  const std::optional<std::string>& branch_id,
                                  const core::completion::CompletionBinding& binding) {
  KIV_TRY(require_fresh_work(connection, project_id, evaluation_revision, work, branch_id, false));
  return check_completion_evidence(connection, project_id, work, branch_id, binding);
}

}  // namespace kiv::store::work_action

/*
 * Builds the organization report of one project from its sources, goals, goal links, plans and
 * work readiness. diagnose_organization() creates one Diagnosis, lets run() fill the report, then
 * reads the project again and refuses the result if its revision moved. Inside run() the order
 * carries meaning: sources settle readability and the rules baseline, goals and links come next,
 * and work items are examined against all of these. Gaps are recorded as they are found, so the
 * order of the steps is also the order of the gaps. The final state is derived last, from flags
 * and counters that the earlier steps left in the object.
 */
#include "runtime/organization/diagnosis.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/json/value.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/organization/report_screen.hpp"
#include "core/query/evidence_currency.hpp"
#include "core/text.hpp"
#include "runtime/organization/completion_classification.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "source/manifest/manifest.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/work/project_edges.hpp"
#include "store/work/work_edges.hpp"
#include "store/work_action/work_action_checks.hpp"

namespace kiv::runtime::organization {
namespace {

using core::WorkStatus;
using store::projection::ProjectedRow;
using store::projection::ProjectedWorkItem;
using store::records::Source;

// Goal statuses are the ledger's own words, compared without ASCII case.
bool is_one_of(std::string_view status, std::initializer_list<std::string_view> words) {
  // Only letter case is forgiven: "Completed" matches "completed", but "in-progress" does not
  // match "in_progress".
  return std::ranges::any_of(
      words, [status](std::string_view w) { return core::text::equal_ignoring_ascii_case(status, w); });
}

// Any freshness other than Fresh counts as not fresh. The same test decides readability, goal
// declaration, plan resolution and whether an item may be executable.
bool is_fresh(const Source& source) {
  return source.freshness == core::SourceFreshness::Fresh;
}

// A closed goal raises no goal_unconfirmed gap and does not hold back the final state. None of
// these words is among the declared statuses, so a work link to a closed goal is still unresolved.
bool is_closed_goal(const core::Goal& goal) {
  return is_one_of(goal.status, {"retired", "canceled", "cancelled", "archived"});
}

// Both words are also declared statuses, so a finished goal is still a declared one. The
// distinction matters to open work, whose link to a finished goal does not resolve, while
// completed work may keep it.
bool is_finished_goal(const core::Goal& goal) {
  return is_one_of(goal.status, {"done", "completed"});
}

// The goal an intake source proposes before the real intent is known. Source
// locators are file URLs here, so an intake source is one whose path passes
// through `.kiv/intake/`, as the store judges intake sources.
bool is_intake_placeholder(const core::Goal& goal, const Source& source) {
  // Works on a copy, with backslashes turned into slashes, so that a path written either way gets
  // the same answer.
  std::string locator = source.locator;
  std::ranges::replace(locator, '\\', '/');
  // Path and title must both match. A real goal kept in an intake ledger beside the placeholder
  // can therefore still be declared.
  return store::work_action::is_intake_path(locator) && goal.title == texts::kIntakePlaceholderGoalTitle;
}

// All the conditions must hold together, and the last can be met in two ways. A goal with status
// Confirmed, no summary and success criteria [Out] is declared; the same goal with status draft is
// not, even with a summary.
bool is_source_declared(const core::Goal& goal, const Source& source) {
  return is_fresh(source) && !core::text::is_blank(goal.title) &&
         is_one_of(goal.status, {"done", "active", "approved", "confirmed", "completed", "in_progress"}) &&
         !is_intake_placeholder(goal, source) &&
         (!core::text::is_blank(goal.summary) ||
          core::completion::validate_acceptance_criteria(goal.success_criteria).has_value());
}

// At most this many goal keys are named in one gap.
constexpr size_t kGoalKeysShown = 5;

// A goal key as a ledger writes it: quoted, since a key may hold `#` or `:`.
std::string goal_key_text(std::string_view key) {
  return core::json::compact(core::Json(std::string(key)));
}

// A goal with its two verdicts, computed once in read_goals(). The status words behind them do not
// overlap, so both cannot be true; both false means the goal is unconfirmed. The row points into
// goal_rows_, which must stay unchanged while goals_ is in use.
struct PrimaryGoal {
  const ProjectedRow<core::Goal>* row = nullptr;
  bool declared = false;
  bool closed = false;
};

// The same test is used by ignored_blocker() for listed blockers and by examine() for the blocker
// count, which keeps the two in agreement.
bool holds_open_work_status(WorkStatus status) {
  return status == WorkStatus::Planned || status == WorkStatus::Ready || status == WorkStatus::Claimed ||
         status == WorkStatus::InProgress;
}

// Blockers an item already under way carries by its nature: its own claim and
// a status that is not selectable for a new start.
bool ignored_blocker(const store::work::WorkBlocker& blocker, WorkStatus status) {
  // examine() subtracts these same two codes from its count. A code added here has to be
  // subtracted there too, or the count and the listed gaps drift apart.
  return (blocker.code == "active_claim" || blocker.code == "status_not_selectable") &&
         holds_open_work_status(status);
}

// One run over one project: construct, call run() once, then take the result with finished(). The
// object keeps references to its constructor arguments, which must outlive it, and report_ refers
// to its own diagnosis_, so a copy would write into the report of the object it was copied from.
class Diagnosis {
 public:
  Diagnosis(store::opening::StoreHandle& store, const std::string& project_id,
            const std::optional<std::string>& branch_id, const std::optional<std::string>& source_sha)
      : store_(store), project_id_(project_id), branch_id_(branch_id), source_sha_(source_sha) {}

  // The first error ends the run and leaves the report half filled, so the result is meant to be
  // used after success.
  core::Status run(bool projection_complete, const std::vector<ProjectedWorkItem>& items,
                   const store::work::WorkListing& readiness) {
    KIV_TRY(read_sources(projection_complete));
    KIV_TRY(read_goals());
    if (items.empty()) {
      // Tells a project without any ledger source from one whose ledger holds no work: the first
      // gets ledger_missing, the second ledger_empty.
      const bool has_ledger =
          std::ranges::any_of(sources_, [](const Source& s) { return s.domain == "ledger"; });
      gap(has_ledger ? "ledger_empty" : "ledger_missing", "project", texts::kNoWorkDetail, {}, "work");
    }
    // Must come before check_goal_work() and examine(), since both look up the links read here.
    KIV_TRY(read_links(readiness));
    // This is an assignment, while check_goal_work() only raises the flag. Swapping the two would
    // wipe out what that check found.
    goal_flag_ =
        std::ranges::any_of(goals_, [](const auto& g) { return !g.second.closed && !g.second.declared; });
    check_goal_work(items);
    index_readiness(readiness);
    // Every item's executable verdict starts from this value, so it has to be settled before the
    // loop. With the rules source missing, even a flawless item ends up neither candidate nor
    // executable.
    baseline_ = rules_met_ && readable_;
    for (const ProjectedWorkItem& item : items) KIV_TRY(examine(item));
    check_business_work(items);
    report_.business_execution_ready = report_.executable_work_total > 0 && readable_;
    report_.state = decide_state(items.empty());
    // A declared ordinary work policy takes precedence over a given source SHA. With neither, the
    // basis set by new_report() stays.
    if (!report_.ordinary_work_policies.empty())
      report_.completion_basis = std::string(texts::kBasisOrdinaryPolicy);
    else if (source_sha_)
      report_.completion_basis = std::string(texts::kBasisVerified);
    finish_report(report_);
    return {};
  }

  // Lets the caller add the revision and the recheck arguments before run(); the reference is not
  // to be used once finished() has moved the content out.
  OrganizationDiagnosis& result() { return diagnosis_; }
  // Consumes the object, hence the rvalue qualifier. The explicit move is needed because a
  // returned member would otherwise be copied.
  OrganizationDiagnosis finished() && {
    links_by_item_.clear();
    diagnosis_.goal_links = std::move(links_);
    return std::move(diagnosis_);
  }

 private:
  void gap(std::string_view code, std::string_view target, std::string_view detail,
           std::vector<core::SourceRef> refs, std::string_view action) {
    record_gap(report_, code, target, detail, std::move(refs), action);
  }
  void item_gap(const core::WorkItem& work, std::string_view code, std::string_view detail,
                std::string_view action) {
    // A gap past the listed ones is only counted: its reference would be dropped unread.
    std::vector<core::SourceRef> refs;
    if (report_.gaps.size() < kReportListCap) refs.push_back(work.meta.source_ref);
    gap(code, work.meta.external_key, detail, std::move(refs), action);
  }

  // Settles the context profile, rules_met_ and readable_, on which the later steps rely. One
  // malformed ordinary work policy fails the whole diagnosis instead of becoming a gap.
  core::Status read_sources(bool projection_complete) {
    KIV_TRY_ASSIGN(sources_, store::sources::list_active_sources(store_, project_id_));
    std::vector<core::Json> configs;
    configs.reserve(sources_.size());
    for (const Source& source : sources_) configs.push_back(source.config);
    // The profile is judged over the configs of all active sources together, not source by source.
    const bool minimal = source::manifest::is_minimal_context_profile(configs);
    for (const Source& source : sources_) {
      KIV_TRY_ASSIGN(std::optional<core::OrdinaryWorkPolicy> policy,
                     core::ordinary::ordinary_work_policy_from_options(source.config));
      if (!policy) continue;
      // The fingerprint is taken before the next statement moves the policy away.
      KIV_TRY_ASSIGN(std::string fingerprint, core::ordinary::ordinary_policy_fingerprint(*policy));
      report_.ordinary_work_policies.push_back(
          {.source_id = source.id, .policy = std::move(*policy), .fingerprint = std::move(fingerprint)});
    }
    // The minimal profile does without a rules source. Otherwise at least one active source must
    // have the domain "rules", whatever its freshness, since staleness is covered by readable_.
    if (minimal) {
      report_.context_profile = "minimal";
      rules_met_ = true;
    } else {
      rules_met_ = std::ranges::any_of(sources_, [](const Source& s) { return s.domain == "rules"; });
      if (!rules_met_)
        gap("rules_source_missing", "project", texts::kRulesSourceMissingDetail, {}, "sources");
    }
    for (const Source& source : sources_) {
      report_.sources.push_back(core::codec::to_json(OrganizationSourceRow{.domain = source.domain,
                                                                           .role = source.role,
                                                                           .locator = source.locator,
                                                                           .revision = source.revision,
                                                                           .freshness = source.freshness}));
    }
    // all_of holds for an empty list, so a project without sources counts as readable. It is then
    // reported as NeedsOrganization rather than SourceUnreadable.
    readable_ = projection_complete && std::ranges::all_of(sources_, is_fresh);
    if (!readable_) gap("source_unreadable", "project", texts::kSourceUnreadableDetail, {}, "sources");
    return {};
  }

  // Fills goals_ with the goals of primary sources and records one gap for each goal that is
  // neither closed nor declared.
  core::Status read_goals() {
    KIV_TRY_ASSIGN(goal_rows_, store::catalog::list_goals(store_, project_id_));
    for (const ProjectedRow<core::Goal>& row : goal_rows_) {
      if (row.source->role != "primary") continue;
      // The first row listed for a key wins, and a later row with the same key is ignored.
      goals_.try_emplace(row.record.meta.external_key,
                         PrimaryGoal{.row = &row,
                                     .declared = is_source_declared(row.record, *row.source),
                                     .closed = is_closed_goal(row.record)});
    }
    // Counted before the list is cut at its cap, so the total stays true when fewer goals are
    // shown.
    report_.goal_total = goals_.size();
    for (const auto& [key, goal] : goals_) {
      if (report_.goals.size() == kReportListCap) break;
      const core::Goal& record = goal.row->record;
      report_.goals.push_back({.key = key,
                               .title = record.title,
                               .status = record.status,
                               .source_declared = goal.declared,
                               .confirmation_basis = std::string(texts::kGoalConfirmationBasis),
                               .source_ref = record.meta.source_ref});
    }
    if (goals_.empty()) gap("goal_missing", "project", texts::kGoalMissingDetail, {}, "goals");
    // Walks all primary goals, not just the listed ones. The map is ordered by key, so the gaps
    // come in a stable order, G-0 before G-1.
    for (const auto& [key, goal] : goals_) {
      if (!goal.closed && !goal.declared)
        gap("goal_unconfirmed", key, texts::kGoalUnconfirmedDetail, {goal.row->record.meta.source_ref},
            "goals");
    }
    return {};
  }

  // The goal links from the edges the readiness listing read, when it kept them.
  core::Status read_links(const store::work::WorkListing& readiness) {
    KIV_TRY_ASSIGN(links_, store::work::list_goal_support_heads(store_, project_id_, readiness.edges.get()));
    links_by_item_.reserve(links_.size());
    // An item may have several links, kept here in the order of links_. The index holds pointers
    // to the elements of links_ and views of their keys, so links_ must not change from here on.
    for (const store::work::WorkEdgeHead& link : links_) links_by_item_[link.from_key].push_back(&link);
    return {};
  }

  // Looks from goals to work, the opposite direction of goal_links_resolved(). Completed work
  // counts as support, cancelled and archived work does not: if the two items linking to G-1 are
  // both cancelled, G-1 gets goal_work_missing.
  void check_goal_work(const std::vector<ProjectedWorkItem>& items) {
    std::unordered_set<std::string_view> live;  // the keys live in `items`
    for (const ProjectedWorkItem& item : items)
      if (!item.record.archived && item.record.status != WorkStatus::Cancelled)
        live.insert(item.record.meta.external_key);
    WorkKeySet supported;  // goals some live work links to
    for (const store::work::WorkEdgeHead& link : links_)
      if (live.contains(link.from_key)) supported.insert(link.to_key);
    for (const auto& [key, goal] : goals_) {
      if (!goal.declared || supported.contains(key)) continue;
      gap("goal_work_missing", key,
          fmt::format("{} {}", texts::kGoalWorkMissingDetail,
                      fmt::format(fmt::runtime(texts::kGoalLinkFormat), goal_key_text(key))),
          {goal.row->record.meta.source_ref}, "work");
      // Keeps a project whose items are all completed from being called Completed while a declared
      // goal has no work behind it.
      goal_flag_ = true;
    }
  }

  // Ready entries go in before blocked ones and try_emplace keeps the first, so a key found in
  // both lists would keep its ready entry. The pointers refer to the caller's listing.
  void index_readiness(const store::work::WorkListing& readiness) {
    for (const auto* list : {&readiness.ready, &readiness.blocked})
      for (const store::work::ListedReadiness& entry : *list)
        readiness_.try_emplace(entry.item().record.meta.external_key, &entry);
  }

  // The structure check of one item; false when something is missing.
  bool structure_complete(const core::WorkItem& work) {
    // Completed work is excused from the milestone and the next action, which serve work still to
    // be done, but not from title, status or acceptance.
    const bool completed = work.status == WorkStatus::Completed;
    std::vector<std::string_view> missing;
    if (report_.context_profile == "standard" && !completed &&
        (!work.milestone || core::text::is_blank(*work.milestone)))
      missing.push_back("milestone (standard context profile)");
    if (core::text::is_blank(work.title)) missing.push_back("title");
    // An unknown status yields two gaps: this one, which points to the sources, and the general
    // structure gap below, which also names the status among the missing parts.
    if (work.status == WorkStatus::Unknown) {
      missing.push_back("recognized status");
      item_gap(work, "work_status_unmapped", texts::kWorkStatusUnmappedDetail, "sources");
    }
    if (!core::completion::validate_acceptance_criteria(work.acceptance))
      missing.push_back("nonempty unique acceptance");
    if (!completed && core::text::is_blank(work.next_action)) missing.push_back("next_action");
    if (missing.empty()) return true;
    // All missing parts share one gap, joined in the order checked, as in "Missing or invalid:
    // nonempty unique acceptance, next_action".
    item_gap(work, "work_structure_incomplete",
             fmt::format("{}{}", texts::kWorkStructurePrefix, fmt::join(missing, ", ")), "work");
    return false;
  }

  // The primary goal keys a link that names none of them may have meant: those
  // whose anchor or ending it names, else every declared one (at most a few).
  std::vector<std::string> goal_keys_meant(std::string_view written) const {
    // The part after the last '#', or the whole text when there is none: "goals.md#G-1" gives
    // "G-1". A trailing '#' gives an empty anchor, which the loop matches to nothing.
    const std::string_view anchor =
        written.substr(written.rfind('#') == std::string_view::npos ? 0 : written.rfind('#') + 1);
    std::vector<std::string> near;
    std::vector<std::string> declared;
    for (const auto& [key, goal] : goals_) {
      if (!goal.declared) continue;
      const size_t hash = key.rfind('#');
      const std::string_view own =
          hash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(hash + 1);
      // The second test serves keys without a '#': for the key "plan:G-1" and the written "G-1",
      // the anchors differ but the ending matches.
      if (!anchor.empty() && (own == anchor || std::string_view(key).ends_with(written)))
        near.push_back(goal_key_text(key));
      if (declared.size() < kGoalKeysShown) declared.push_back(goal_key_text(key));
    }
    return near.empty() ? declared : near;
  }

  // Runs through every link instead of stopping at the first bad one, so each unresolved link gets
  // its own gap. An item without links gets a single work_goal_missing.
  bool goal_links_resolved(const core::WorkItem& work) {
    const auto found = links_by_item_.find(work.meta.external_key);
    if (found == links_by_item_.end()) {
      item_gap(work, "work_goal_missing", texts::kWorkGoalMissingDetail, "work");
      return false;
    }
    bool resolved = true;
    for (const store::work::WorkEdgeHead* link : found->second) {
      const auto goal = goals_.find(link->to_key);
      // A link fails when its key is no primary goal, when that goal is not declared, or when the
      // goal is finished while the work is still open.
      const bool unresolved =
          goal == goals_.end() || !goal->second.declared ||
          (work.status != WorkStatus::Completed && is_finished_goal(goal->second.row->record));
      if (!unresolved) continue;
      std::string detail = fmt::format(fmt::runtime(texts::kWorkGoalUnresolvedFormat), link->to_key);
      // Keys are suggested only when the written key is unknown. For a known goal the key is right
      // and the fault lies in the goal's status or content.
      if (goal == goals_.end()) {
        const std::vector<std::string> keys = goal_keys_meant(link->to_key);
        if (!keys.empty())
          detail += fmt::format(fmt::runtime(texts::kGoalKeyToWriteFormat), fmt::join(keys, ", "));
      }
      item_gap(work, "work_goal_unresolved", detail, "goals");
      resolved = false;
    }
    return resolved;
  }

  // Whether the milestone's plan is projected from a fresh source; looked up
  // once per milestone key.
  core::Result<bool> plan_resolved(const std::string& milestone) {
    // Negative answers are remembered too, so many items sharing one missing milestone cause a
    // single lookup.
    const auto known = plans_.find(milestone);
    if (known != plans_.end()) return known->second;
    auto plan = store::projection::find_projected_plan(store_.connection, project_id_, milestone);
    bool resolved = false;
    if (plan) {
      resolved = is_fresh(*plan->source);
    } else if (plan.error().kind != core::ErrorKind::NotFound) {
      // Only NotFound means an unresolved plan. Any other store error ends the diagnosis, so that
      // a failed read is not reported as a missing plan.
      return core::fail(std::move(plan.error()));
    }
    plans_.emplace(milestone, resolved);
    return resolved;
  }

  // Sorts one item into archived, cancelled, completed or open, records its gaps and, for open
  // work, decides whether it is a candidate and whether it is executable.
  core::Status examine(const ProjectedWorkItem& item) {
    const core::WorkItem& work = item.record;
    // Tested before the status, so an archived and cancelled item is counted once, as archived,
    // and its required flag has no effect. check_business_work() relies on the two counters not
    // overlapping.
    if (work.archived) {
      ++report_.source_archived;
      return {};
    }
    if (work.status == WorkStatus::Cancelled) {
      ++report_.source_cancelled;
      if (work.required) cancelled_required_ = true;
      return {};
    }
    bool executable = baseline_ && is_fresh(*item.source);
    const uint64_t gaps_before = report_.gap_total;
    // The checks are separate statements rather than one && chain, because each must run to record
    // its gaps.
    if (!structure_complete(work)) executable = false;
    if (!goal_links_resolved(work)) executable = false;
    if (work.kind == "intake" && work.status != WorkStatus::Completed) {
      item_gap(work, "intake_work_only", texts::kIntakeWorkOnlyDetail, "work");
      executable = false;
    }
    if (work.milestone) {
      KIV_TRY_ASSIGN(const bool resolved, plan_resolved(*work.milestone));
      if (!resolved) {
        item_gap(work, "plan_reference_unresolved",
                 fmt::format(fmt::runtime(texts::kPlanReferenceUnresolvedFormat), *work.milestone), "work");
        executable = false;
      }
    }
    if (work.status == WorkStatus::Completed) {
      ++report_.source_completed;
      record_completion(report_, classify_completion(store_, project_id_, branch_id_, source_sha_, item,
                                                     executable, read_budget_));
      // Counts all gaps of this completed item, structure and links included. If the total goes
      // from 4 to 6 here, 2 are added as historical; they remain in gap_total as well.
      report_.historical_gap_total += report_.gap_total - gaps_before;
      return {};
    }
    ++open_items_;
    if (executable) {
      // A candidate has passed the organization checks, whatever its blockers. decide_state() uses
      // the difference to tell Blocked from NeedsOrganization.
      diagnosis_.candidate_keys.insert(work.meta.external_key);
      ++candidates_;
    }
    const auto entry = readiness_.find(work.meta.external_key);
    // An item without a readiness entry stays a candidate but does not become executable.
    if (entry == readiness_.end()) return {};
    // Each blocker is a gap; the report lists the first ones, so an item's blockers are built only
    // while there is room in the list, and beyond it they are counted.
    const store::work::ListedReadiness& listed = *entry->second;
    // Works from counts, so no blocker text is built yet. An in-progress item with its own claim,
    // a non-selectable status and one open dependency has 3 - 2 = 1 counted blocker.
    uint64_t counted = listed.blocker_counts.total();
    if (holds_open_work_status(work.status))
      counted -= listed.blocker_counts.of("active_claim") + listed.blocker_counts.of("status_not_selectable");
    if (counted > 0 && report_.gaps.size() < kReportListCap) {
      for (const store::work::WorkBlocker& blocker : listed.blockers()) {
        if (ignored_blocker(blocker, work.status)) continue;
        item_gap(work, blocker.code, blocker.detail, "dependencies");
      }
    } else if (counted > 0) {
      record_unlisted_gaps(report_, counted, "dependencies");
    }
    if (counted > 0) executable = false;
    if (!executable) return {};
    diagnosis_.executable_keys.insert(work.meta.external_key);
    ++report_.executable_work_total;
    // Only the list in the report is capped; executable_keys and the total cover every executable
    // item.
    if (report_.executable_work.size() < kReportListCap)
      report_.executable_work.push_back(work.meta.external_key);
    return {};
  }

  // Raises business_flag_ when nothing but intake, archived or cancelled items exists. An empty
  // ledger is skipped, since run() has already recorded a gap for it.
  void check_business_work(const std::vector<ProjectedWorkItem>& items) {
    if (items.empty()) return;
    const bool business = std::ranges::any_of(items, [](const ProjectedWorkItem& item) {
      return !item.record.archived && item.record.kind != "intake" &&
             item.record.status != WorkStatus::Cancelled;
    });
    if (business) return;
    business_flag_ = true;
    // With every item archived or cancelled, the flag is set without a gap: two cancelled items
    // give 0 + 2 = 2. One open intake item gives 0 against 1, and the gap is recorded.
    if (report_.source_archived + report_.source_cancelled != items.size())
      gap("business_work_missing", "project", texts::kBusinessWorkMissingDetail, {}, "work");
  }

  // The first matching rule wins, so the order is part of the meaning. Unreadable sources override
  // everything, and open work is judged before any form of completion.
  OrganizationState decide_state(bool no_items) const {
    using enum OrganizationState;
    if (no_items) return readable_ ? NeedsOrganization : SourceUnreadable;
    if (!readable_) return SourceUnreadable;
    if (open_items_ > 0) {
      // One executable item is enough for Ready, even while other items have gaps.
      if (report_.executable_work_total > 0) return Ready;
      return candidates_ > 0 ? Blocked : NeedsOrganization;
    }
    // Precedes the flags: a ledger with all items cancelled is closed without completion, even
    // when its goal also lacks work.
    if (report_.source_completed == 0 || cancelled_required_) return ClosedWithoutCompletion;
    if (goal_flag_ || business_flag_) return NeedsOrganization;
    if (report_.verified_completed == report_.source_completed) return Completed;
    // Mixed evidence is enough here. With 3 completed items, 2 verified and 1 confirmed by a user
    // add up to 3; if one is neither, the project awaits verification.
    if (report_.verified_completed + report_.user_confirmed_completed + report_.business_checked_completed ==
        report_.source_completed)
      return CompletedUnderPolicy;
    return AwaitingVerification;
  }

  store::opening::StoreHandle& store_;
  const std::string& project_id_;
  const std::optional<std::string>& branch_id_;
  const std::optional<std::string>& source_sha_;

  OrganizationDiagnosis diagnosis_{.report = new_report()};
  // Must stay declared after diagnosis_, since members are initialized in declaration order and
  // this one binds to it.
  OrganizationReport& report_ = diagnosis_.report;
  std::vector<Source> sources_;
  std::vector<ProjectedRow<core::Goal>> goal_rows_;
  std::map<std::string, PrimaryGoal, std::less<>> goals_;  // primary goals by key
  std::vector<store::work::WorkEdgeHead> links_;
  // By the item's key, which the links hold: they outlive the index (finished() clears it first).
  std::unordered_map<std::string_view, std::vector<const store::work::WorkEdgeHead*>> links_by_item_;
  // By key, the keys held by the entries, which outlive the diagnosis run.
  std::unordered_map<std::string_view, const store::work::ListedReadiness*> readiness_;
  std::map<std::string, bool, std::less<>> plans_;  // milestone key -> plan projected from a fresh source
  uint64_t read_budget_ = kReportReadBudget;
  bool rules_met_ = false;
  bool readable_ = false;
  bool baseline_ = false;
  bool goal_flag_ = false;
  bool business_flag_ = false;
  bool cancelled_required_ = false;
  uint64_t open_items_ = 0;
  uint64_t candidates_ = 0;
};

}  // namespace

core::Result<OrganizationDiagnosis> diagnose_organization(
    store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
    const std::optional<std::string>& branch_id, const std::optional<std::string>& source_sha,
    bool projection_complete, const std::vector<store::projection::ProjectedWorkItem>& work_items,
    const store::work::WorkListing& readiness) {
  if (source_sha && !core::query::is_git_object_id(*source_sha))
    return core::fail(core::Error::invalid_input("source SHA must be a full hash"));
  Diagnosis diagnosis(store, project.id, branch_id, source_sha);
  OrganizationReport& report = diagnosis.result().report;
  report.project_revision = project.project_revision;
  // Completes the command line for repeating this diagnosis; a request without a branch is written
  // out as "main".
  report.recheck.insert(report.recheck.end(), {"--branch", branch_id.value_or("main")});
  if (source_sha) {
    report.recheck.insert(report.recheck.end(), {"--source-sha", *source_sha});
    report.source_sha = *source_sha;
  }
  KIV_TRY(diagnosis.run(projection_complete, work_items, readiness));

  // The diagnosis makes several reads, and a write between them could mix two states of the
  // project. Comparing the revision afterwards turns that case into an error instead of a report.
  KIV_TRY_ASSIGN(const store::sources::ProjectRecord current,
                 store::sources::find_project_by_id(store, project.id));
  if (current.project_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(project.project_revision, current.project_revision));
  // Screens the report as JSON before it leaves, so a report that fails the screen is replaced by
  // an error.
  KIV_TRY(core::organization::screen_organization_report(core::codec::to_json(report)));
  return std::move(diagnosis).finished();
}

}  // namespace kiv::runtime::organization

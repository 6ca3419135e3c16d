/*
 * Turns a selection of work items into the summary report. The selection is checked and resolved
 * first, then sorted, and all later steps work on pointers into the work items of the inputs. From
 * these the builder picks the current, ready and blocked work, chooses one suggestion, reads
 * sources and runtime findings, and writes the view. Lists are cut at a common cap while their
 * totals count everything, so a reader can tell what was left out. Any failed lookup or read ends
 * the report with that error.
 */
#include "runtime/status/status_summary.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "core/codec/record.hpp"
#include "core/status/view_rules.hpp"
#include "runtime/status/internal/view_parts.hpp"
#include "runtime/status/status_texts.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/status/summary_text.hpp"
#include "runtime/status/work_progress.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/project_edges.hpp"

namespace kiv::runtime::status {

namespace {

using store::projection::ProjectedWorkItem;
using KeySet = std::set<std::string, std::less<>>;

// The keys of the goal's supporting work items, from `links` when given, else read from the store;
// NotFound "goal <key>" for an unknown goal.
core::Result<KeySet> goal_work_keys(store::opening::StoreHandle& store, const std::string& project_id,
                                    const std::string& goal,
                                    const std::vector<store::work::WorkEdgeHead>* links) {
  KIV_TRY_ASSIGN(auto goals, store::catalog::list_goals(store, project_id));
  // Checked apart from the links, because a known goal with no supporting work is valid and gives
  // an empty set, while an unknown one must fail.
  if (std::ranges::none_of(goals, [&](const auto& row) { return row.record.meta.external_key == goal; }))
    return core::fail(core::Error::not_found("goal " + goal));
  // Declared outside the branch because `links` may point at it until the loop below has finished.
  std::vector<store::work::WorkEdgeHead> read;
  if (!links) {
    KIV_TRY_ASSIGN(read, store::work::list_goal_support_heads(store, project_id, nullptr));
    links = &read;
  }
  KeySet keys;
  for (const auto& edge : *links)
    if (edge.to_key == goal) keys.insert(edge.from_key);
  return keys;
}

// The entries of the readiness list whose work item is selected, in readiness order.
std::vector<const store::work::ListedReadiness*> selected_entries(
    const std::vector<store::work::ListedReadiness>& list, const KeySet& selected) {
  // The pointers lead into `list`, which must stay alive and unchanged while they are used.
  std::vector<const store::work::ListedReadiness*> entries;
  for (const auto& entry : list)
    if (selected.contains(entry.item().record.meta.external_key)) entries.push_back(&entry);
  return entries;
}

core::Json optional_summary_text(const std::optional<std::string>& text) {
  return text ? core::Json(summary_text(*text)) : core::Json(nullptr);
}

core::Json blocker_entry(const store::work::ListedReadiness& entry) {
  // The set puts the codes in alphabetical order, whatever their order in `kBlockerCodes`.
  std::set<std::string> codes;
  // `by_code` and `kBlockerCodes` share one index, so position `c` must mean the same code in
  // both.
  for (size_t c = 0; c < store::work::kBlockerCodes.size(); ++c)
    if (entry.blocker_counts.by_code[c] > 0) codes.emplace(store::work::kBlockerCodes[c]);
  return {{"blocker", optional_summary_text(entry.item().record.blocker)},
          {"codes", codes},
          {"work", entry.item().record.meta.external_key}};
}

// The cap applies only to the listed sources; `fresh` and `total` count them all. With 10 sources
// of which 7 are fresh, the difference of 3 is the true number not fresh, even if fewer are
// listed.
core::Json source_freshness(const std::vector<store::records::Source>& sources) {
  core::Json not_fresh = core::Json::array();
  uint64_t fresh = 0;
  for (const auto& source : sources) {
    if (source.freshness == core::SourceFreshness::Fresh) {
      ++fresh;
    } else if (not_fresh.size() < texts::kListCap) {
      not_fresh.push_back({{"freshness", core::codec::to_json(source.freshness)}, {"id", source.id}});
    }
  }
  return {{"basis", texts::kSourceFreshnessBasis},
          {"fresh", fresh},
          {"not_fresh", std::move(not_fresh)},
          {"total", sources.size()}};
}

// A marker may stand anywhere in the code, and the match is case-sensitive.
bool is_pending_finding(const store::runtime_state::RuntimeFinding& finding) {
  return std::ranges::any_of(texts::kPendingFindingMarkers, [&](std::string_view marker) {
    return finding.code.find(marker) != std::string::npos;
  });
}

}  // namespace

namespace {

// Resolves the request in steps: key count, key existence, goal, milestone, then the filter
// itself. A null `goal_links` means the links are read from the store if a goal is given.
core::Result<SelectedWork> validate_selection(store::opening::StoreHandle& store,
                                              const std::string& project_id,
                                              const SummarySelection& selection, const WorkItems& work_items,
                                              const std::vector<store::work::WorkEdgeHead>* goal_links) {
  // Counts the keys as given, so a repeated key counts twice towards the limit.
  if (selection.work.size() > texts::kMaxSelectedKeys)
    return core::fail(core::Error::invalid_input(std::string(texts::kTooManyKeys)));
  // One unknown key fails the whole request instead of being dropped. With no keys given, the set
  // of known keys is not built.
  if (!selection.work.empty()) {
    KeySet known;
    for (const auto& item : work_items) known.insert(item.record.meta.external_key);
    for (const std::string& key : selection.work)
      if (!known.contains(key)) return core::fail(core::Error::not_found("work " + key));
  }
  core::status::WorkSelection rules{.work_keys = selection.work, .milestone = selection.milestone};
  if (selection.goal) {
    KIV_TRY_ASSIGN(rules.goal_work_keys, goal_work_keys(store, project_id, *selection.goal, goal_links));
  }
  if (selection.milestone) {
    // The plan as its source keys it, however it was named; items may name it either way.
    KIV_TRY_ASSIGN(auto plan, store::projection::find_projected_plan(store.connection, project_id,
                                                                     *selection.milestone));
    KIV_TRY_ASSIGN(const store::sources::ProjectRecord project,
                   store::sources::find_project_by_id(store, project_id));
    // Replaces the name from the request with the plan's own key; the project root goes along so
    // that the filter can match items that name the plan the other way.
    rules.milestone = plan.record.meta.external_key;
    rules.milestone_root = project.root;
  }
  // Holds pointers into `work_items`, so that container must outlive the selection and must not be
  // resized meanwhile.
  SelectedWork selected;
  for (const auto& item : work_items)
    if (core::status::selects_work(rules, item.record)) selected.push_back(&item);
  std::ranges::stable_sort(selected, [](const ProjectedWorkItem* a, const ProjectedWorkItem* b) {
    // No priority sorts first.
    const auto& pa = a->record.priority;
    const auto& pb = b->record.priority;
    // Reached only when the two differ. If `pa` is unset the result is true; if only `pb` is
    // unset, the test of `pb` gives false before `*pb` could be read. Two set priorities compare
    // by value, lower first.
    if (pa != pb) return !pa || (pb && *pa < *pb);
    // Equal priorities, or two missing ones, fall back to the key, so items with different keys
    // sort the same way whatever order they were read in.
    return a->record.meta.external_key < b->record.meta.external_key;
  });
  return selected;
}

}  // namespace

core::Result<SelectedWork> validate_summary_selection(store::opening::StoreHandle& store,
                                                      const std::string& project_id,
                                                      const SummarySelection& selection,
                                                      const WorkItems& work_items) {
  // The null makes a goal selection read its support links from the store, as this caller has no
  // loaded report to take them from.
  return validate_selection(store, project_id, selection, work_items, nullptr);
}

core::Result<SelectedWork> validate_summary_selection(const StatusInputs& inputs) {
  // Reuses the goal links loaded with the organization report, which saves a second read and keeps
  // selection and report on the same links.
  return validate_selection(inputs.store, inputs.project.id, inputs.selection, inputs.work_items,
                            &inputs.organization.goal_links);
}

// Repeats the request as it was made: the milestone appears as the caller named it, not as the
// plan key it was resolved to.
core::Json serialize_scope(const SummarySelection& selection) {
  return {{"goal", internal::optional_text(selection.goal)},
          {"milestone", internal::optional_text(selection.milestone)},
          {"work", selection.work}};
}

// Free text such as title, next action and blocker goes through `summary_text`; key, owner and
// source revision are copied unchanged, so they can be used for lookups.
core::Json summary_entry(const ProjectedWorkItem& item, core::Json progress) {
  const core::WorkItem& work = item.record;
  core::Json entry = core::Json::object();
  entry["blocker"] = optional_summary_text(work.blocker);
  entry["details"] = {{"cli", {"work", "show", work.meta.external_key}}, {"mcp", texts::kWorkDetailsMcp}};
  entry["key"] = work.meta.external_key;
  entry["next_action"] = summary_text(work.next_action);
  entry["owner"] = internal::optional_text(work.owner);
  entry["progress"] = std::move(progress);
  entry["raw_status"] = summary_text(work.raw_status);
  entry["source_revision"] = work.meta.source_ref.source_revision;
  entry["status"] = core::codec::to_json(work.status);
  entry["title"] = summary_text(work.title);
  return entry;
}

// Evaluates progress against the given branch and passes on a failure instead of writing an entry
// without progress.
core::Result<core::Json> summarize_progress(store::opening::StoreHandle& store, const std::string& project_id,
                                            const ProjectedWorkItem& item,
                                            const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(core::Json progress, status::evaluate_work_progress(store, project_id, item, branch_id));
  return summary_entry(item, std::move(progress));
}

// An empty selection gets its own fixed text, even when the organization has a next action to
// offer.
std::string fallback_next_action(size_t selected_count, std::string_view organization_next_action) {
  if (selected_count == 0) return std::string(texts::kEmptySelectionNextAction);
  return summary_text(organization_next_action);
}

// `selected` must come from the work items of these same `inputs`: the count outside the scope is
// an unsigned subtraction, which would wrap if more were selected than exist.
core::Result<core::Json> build_summary_view(const StatusInputs& inputs, const SelectedWork& selected) {
  const organization::OrganizationReport& report = inputs.organization.report;
  const std::string& project_id = inputs.project.id;
  KeySet selected_keys;
  for (const auto* item : selected) selected_keys.insert(item->record.meta.external_key);

  // Keeps the order of `selected`, so the capped list and the suggestion both favour items without
  // a priority, then lower values.
  std::vector<const ProjectedWorkItem*> current;
  for (const auto* item : selected)
    if (is_current_work(*item)) current.push_back(item);
  const auto ready = selected_entries(inputs.readiness.ready, selected_keys);
  const auto blocked = selected_entries(inputs.readiness.blocked, selected_keys);

  const auto executable = [&](const std::string& key) {
    return std::ranges::find(report.executable_work, key) != report.executable_work.end();
  };
  const ProjectedWorkItem* suggested = nullptr;
  // The first executable item wins, and current work goes before ready work. If current A is not
  // executable but current B and ready C are, B is suggested.
  for (const auto* item : current)
    if (!suggested && executable(item->record.meta.external_key)) suggested = item;
  // Reached with `suggested` still null only if no current item was executable. Candidates come in
  // readiness order here, not in the order of the selection.
  for (const auto* entry : ready)
    if (!suggested && executable(entry->item().record.meta.external_key)) suggested = &entry->item();

  KIV_TRY_ASSIGN(auto sources, store::sources::list_active_sources(inputs.store, project_id));
  KIV_TRY_ASSIGN(auto audit, internal::audit_now(inputs));
  std::vector<const store::runtime_state::RuntimeFinding*> pending;
  for (const auto& finding : audit.findings)
    if (is_pending_finding(finding)) pending.push_back(&finding);

  std::vector<const organization::OrganizationGap*> gaps;
  // Keeps gaps on the project entry, on a selected item or on the goal asked for. The goal needs
  // its own test, since `selected_keys` holds only work keys.
  for (const auto& gap : report.gaps)
    if (gap.target == core::status::kProjectEntryKey || selected_keys.contains(gap.target) ||
        (inputs.selection.goal && gap.target == *inputs.selection.goal))
      gaps.push_back(&gap);

  // Adds up occurrences over all blocked entries, not just the listed ones: a code counted 2 in
  // one and 1 in another gives 3. Codes that never occur get no key.
  std::map<std::string, uint64_t> diagnostic_counts;
  for (const auto* entry : blocked)
    for (size_t c = 0; c < store::work::kBlockerCodes.size(); ++c)
      if (entry->blocker_counts.by_code[c] > 0)
        diagnostic_counts[std::string(store::work::kBlockerCodes[c])] += entry->blocker_counts.by_code[c];

  core::Json current_entries = core::Json::array();
  // The cap also bounds the work done, as progress is evaluated for each listed entry;
  // `current_total` still reports the full number.
  for (size_t i = 0; i < current.size() && i < texts::kListCap; ++i) {
    KIV_TRY_ASSIGN(core::Json entry,
                   summarize_progress(inputs.store, project_id, *current[i], inputs.readiness.branch_id));
    current_entries.push_back(std::move(entry));
  }
  // Stays null without a suggestion. A suggested item that is also current appears in both places,
  // with its progress evaluated for each.
  core::Json suggested_entry = nullptr;
  if (suggested) {
    KIV_TRY_ASSIGN(suggested_entry,
                   summarize_progress(inputs.store, project_id, *suggested, inputs.readiness.branch_id));
  }
  KIV_TRY_ASSIGN(core::Json progress, internal::single_progress(inputs, selected));

  core::Json view = internal::view_frame(inputs, selected);
  view["blocked_count"] = blocked.size();
  core::Json blockers = core::Json::array();
  for (size_t i = 0; i < blocked.size() && i < texts::kListCap; ++i)
    blockers.push_back(blocker_entry(*blocked[i]));
  view["blockers"] = std::move(blockers);
  view["count_basis"] = texts::kSummaryCountBasis;
  view["current"] = std::move(current_entries);
  view["current_total"] = current.size();
  view["diagnostic_counts"] = diagnostic_counts;
  // The suggested item's own next action comes first; the organization's is used only when nothing
  // is suggested and the selection is not empty.
  view["next_action"] = suggested ? summary_text(suggested->record.next_action)
                                  : fallback_next_action(selected.size(), report.next_action);
  // Says how much each capped list dropped: three entries over the cap give 3, and a list within
  // it gives 0. Sources that are not fresh are counted anew here, because the list built for them
  // is already cut.
  view["omissions"] = {
      {"blockers", internal::omitted(blocked.size())},
      {"current", internal::omitted(current.size())},
      {"details", texts::kSummaryOmissionDetails},
      {"not_evaluated", texts::kSummaryNotEvaluated},
      {"not_fresh_sources",
       internal::omitted(static_cast<size_t>(std::ranges::count_if(
           sources, [](const auto& s) { return s.freshness != core::SourceFreshness::Fresh; })))},
      {"organization_scan_truncated", report.truncated},
      {"outside_scope", inputs.work_items.size() - selected.size()},
      {"pending_operations", internal::omitted(pending.size())},
      {"selected_gaps", internal::omitted(gaps.size())},
      {"source_details", sources.size()},
      {"text_cap_characters", texts::kTextCapCharacters},
  };
  core::Json selected_gaps = core::Json::array();
  for (size_t i = 0; i < gaps.size() && i < texts::kListCap; ++i)
    selected_gaps.push_back({{"code", gaps[i]->code}, {"target", gaps[i]->target}});
  view["organization"] = {{"project_business_execution_ready", report.business_execution_ready},
                          {"project_gap_total", report.gap_total},
                          {"project_state", organization::state_value(report.state)},
                          {"selected_gap_total", gaps.size()},
                          {"selected_gaps", std::move(selected_gaps)}};
  core::Json pending_items = core::Json::array();
  for (size_t i = 0; i < pending.size() && i < texts::kListCap; ++i)
    pending_items.push_back(internal::finding_item(*pending[i]));
  // `total` counts the pending findings of the audit and `runtime_attention_total` all of its
  // findings, so the second is never smaller.
  view["pending_operations"] = {{"basis", texts::kSummaryPendingBasis},
                                {"items", std::move(pending_items)},
                                {"runtime_attention_total", audit.findings.size()},
                                {"total", pending.size()}};
  view["progress"] = std::move(progress);
  view["ready_count"] = ready.size();
  // Counts within the same `ready` list, so held entries are part of `ready_count` and must not be
  // added to it.
  view["held_ready_count"] = static_cast<size_t>(std::ranges::count_if(
      ready, [&](const auto* entry) { return held_by_organization(*entry, inputs.organization); }));
  view["source_freshness"] = source_freshness(sources);
  view["suggested_work"] = std::move(suggested_entry);
  view["view"] = texts::kSummaryView;
  return view;
}

core::Result<core::Json> build_status_summary(const StatusInputs& inputs) {
  // Selection errors return here, before sources are listed or the audit runs.
  KIV_TRY_ASSIGN(SelectedWork selected, validate_summary_selection(inputs));
  return build_summary_view(inputs, selected);
}

}  // namespace kiv::runtime::status

#include "runtime/status/action_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context/assessment/dependency_resolution.hpp"
#include "context/rules/rule_repairs.hpp"
#include "core/action_guidance.hpp"
#include "core/codec/record.hpp"
#include "core/secrets/classifier.hpp"
#include "core/status/view_rules.hpp"
#include "core/text.hpp"
#include "runtime/status/internal/view_parts.hpp"
#include "runtime/status/status_texts.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/status/summary_text.hpp"
#include "runtime/status/work_progress.hpp"
#include "store/client/client_binding.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/projection/projected_query.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::runtime::status {

namespace {

using store::projection::ProjectedWorkItem;
using texts::Bucket;
// Keys held by the inputs (the selection, the items, the readiness listing, the goal links), which
// outlive the report: membership is all the report asks of them.
using HeldKeys = std::unordered_set<std::string_view>;

bool in(const auto& words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// What the report reads about every selected item, each kind once for the whole selection.
struct SelectionReadings {
  std::map<std::string, std::vector<core::session::McpWait>> waits;  // by work item id, oldest first
  std::map<std::string, core::Json> open_executions;                 // by work item id, in registration order
  status::ProgressBatch progress;
};

// An execution stays open while neither its record nor its host's latest report says it ended.
core::Result<std::map<std::string, core::Json>> read_open_executions(
    store::opening::StoreHandle& store, const std::string& project_id,
    const std::optional<std::string>& branch_id) {
  KIV_TRY_ASSIGN(auto executions,
                 store::executions::list_registered_executions(store.connection, project_id, std::nullopt));
  KIV_TRY_ASSIGN(auto reports, store::executions::latest_external_reports(store.connection, project_id));
  std::map<std::string, core::Json> open;
  for (const auto& execution : executions) {
    if (execution.branch_id != branch_id || execution.state == store::executions::ExecutionState::Succeeded ||
        execution.state == store::executions::ExecutionState::Failed)
      continue;
    core::Json phase = nullptr;
    if (auto report = reports.find(execution.id); report != reports.end()) {
      const core::Json& payload = report->second.payload;
      if (payload.is_object() && payload.contains("report") && payload.at("report").is_object()) {
        auto found = payload.at("report").find("phase");
        if (found != payload.at("report").end() && found->is_string()) phase = *found;
      }
    }
    if (phase == "succeeded" || phase == "failed") continue;
    auto& list = open[execution.work_item_id];
    if (list.is_null()) list = core::Json::array();
    list.push_back({{"id", execution.id},
                    {"recorded_state", core::codec::to_json(execution.state)},
                    {"reported_phase", std::move(phase)}});
  }
  return open;
}

core::Result<SelectionReadings> read_selection(const StatusInputs& inputs) {
  const std::optional<std::string>& branch = inputs.readiness.branch_id;
  KIV_TRY_ASSIGN(auto waits,
                 store::client::list_pending_waits_by_work(inputs.store, inputs.project.id, branch));
  KIV_TRY_ASSIGN(auto open_executions, read_open_executions(inputs.store, inputs.project.id, branch));
  KIV_TRY_ASSIGN(auto progress, status::ProgressBatch::read(inputs.store, inputs.project.id, branch));
  SelectionReadings readings{
      .waits = {}, .open_executions = std::move(open_executions), .progress = std::move(progress)};
  for (auto& [work_item_id, wait] : waits) readings.waits[work_item_id].push_back(std::move(wait));
  return readings;
}

core::ActionGuidance guidance_of(const texts::BucketGuidance& row) {
  return core::ActionGuidance{std::string(row.when), std::string(row.basis), std::string(row.next_action),
                              std::string(row.recheck)};
}

// A selected open item's place in its bucket: what decided it, kept until
// the item's entry is shown. A report shows few of its entries (five per
// bucket, a page, the suggestion), so only those are built.
struct Placement {
  const ProjectedWorkItem* item = nullptr;
  const store::work::ListedReadiness* readiness = nullptr;  // none: the entry without readiness
  std::set<std::string> codes;
  const std::vector<core::session::McpWait>* waits = nullptr;  // in `waiting` only
  const core::Json* executions = nullptr;                      // in `waiting` only
  bool prerequisites_only = false;
  bool structural = false;  // not admitted: the entry lists the item's structural gap codes
};

class BucketSorter {
 public:
  BucketSorter(const StatusInputs& inputs, const SelectionReadings& readings)
      : inputs_(inputs), readings_(readings) {}

  std::array<std::vector<Placement>, 4> buckets;
  // Blocked entries that are ready by their dependencies, held back by the organization diagnosis.
  size_t held_ready = 0;

  // Decides the bucket of a selected open item. Fails as the item's progress
  // evaluation would, although the entry itself is built only when shown.
  core::Status place(const ProjectedWorkItem& item, const store::work::ListedReadiness* readiness) {
    Placement placed{.item = &item, .readiness = readiness};
    if (!readiness) {
      append(Bucket::Blocked, std::move(placed));
      return {};
    }
    KIV_TRY(readings_.progress.check(item));
    const std::string& key = item.record.meta.external_key;
    for (size_t c = 0; c < store::work::kBlockerCodes.size(); ++c) {
      const std::string_view code = store::work::kBlockerCodes[c];
      if (readiness->blocker_counts.by_code[c] > 0 && !in(texts::kQueueOnlyBlockers, code))
        placed.codes.emplace(code);
    }
    const auto& organization = inputs_.organization;
    placed.prerequisites_only = placed.codes.size() == 1 &&
                                *placed.codes.begin() == texts::kDependencyNotCompleted &&
                                organization.candidate_keys.contains(key);
    const core::WorkStatus status = item.record.status;
    const bool admitted = status != core::WorkStatus::Blocked && status != core::WorkStatus::Unknown &&
                          (organization.executable_keys.contains(key) || placed.prerequisites_only);
    if (!admitted) {
      if (held_by_organization(*readiness, organization)) ++held_ready;
      placed.structural = true;
      append(Bucket::Blocked, std::move(placed));
      return {};
    }
    static const std::vector<core::session::McpWait> kNoWaits;
    static const core::Json kNoExecutions = core::Json::array();
    auto waits = readings_.waits.find(item.record.meta.id);
    placed.waits = waits == readings_.waits.end() ? &kNoWaits : &waits->second;
    auto executions = readings_.open_executions.find(item.record.meta.id);
    placed.executions = executions == readings_.open_executions.end() ? &kNoExecutions : &executions->second;
    if (placed.prerequisites_only || !placed.waits->empty() || !placed.executions->empty()) {
      append(Bucket::Waiting, std::move(placed));
    } else if (status == core::WorkStatus::Claimed || status == core::WorkStatus::InProgress ||
               !readiness->active_claims.empty()) {
      append(Bucket::Current, std::move(placed));
    } else {
      append(readiness->ready ? Bucket::Ready : Bucket::Blocked, std::move(placed));
    }
    return {};
  }

  // The entry of the `index`th item of the bucket.
  core::Result<core::Json> entry(Bucket bucket, size_t index) const {
    const Placement& placed = buckets[static_cast<size_t>(bucket)][index];
    const std::string& key = placed.item->record.meta.external_key;
    if (!placed.readiness) return core::Json{{"codes", {texts::kReadinessUnavailable}}, {"key", key}};
    KIV_TRY_ASSIGN(core::Json progress, readings_.progress.evaluate(*placed.item));
    core::Json entry = summary_entry(*placed.item, std::move(progress));
    core::Json claims = core::Json::array();
    for (const auto& claim : placed.readiness->active_claims)
      claims.push_back({{"agent", claim.agent_id}, {"session", claim.session_id}});
    entry["claims"] = std::move(claims);
    entry["codes"] = placed.codes;
    if (placed.structural) {
      core::Json structural = core::Json::array();
      for (const auto& gap : inputs_.organization.report.gaps)
        if (gap.target == key && structural.size() < texts::kListCap) structural.push_back(gap.code);
      entry["structural_codes"] = std::move(structural);
    } else if (bucket == Bucket::Current) {
      entry["ownership_required"] = true;
    } else if (bucket == Bucket::Waiting) {
      const auto& waits = *placed.waits;
      core::Json wait_ids = core::Json::array();
      for (size_t i = 0; i < waits.size() && i < texts::kListCap; ++i) wait_ids.push_back(waits[i].id);
      entry["wait_ids"] = std::move(wait_ids);
      entry["wait_total"] = waits.size();
      entry["execution_total"] = placed.executions->size();
      entry["executions"] = internal::first_entries(*placed.executions);
      entry["execution_basis"] = texts::kExecutionBasis;
      entry["next_action"] = !waits.empty()              ? texts::kWaitNextAction
                             : placed.prerequisites_only ? texts::kPrerequisiteNextAction
                                                         : texts::kExecutionNextAction;
    }
    return entry;
  }

  // The first kListCap entries of the bucket.
  core::Result<core::Json> first_entries(Bucket bucket) const {
    core::Json entries = core::Json::array();
    for (size_t i = 0; i < size(bucket) && i < texts::kListCap; ++i) {
      KIV_TRY_ASSIGN(core::Json built, entry(bucket, i));
      entries.push_back(std::move(built));
    }
    return entries;
  }

  size_t size(Bucket bucket) const { return buckets[static_cast<size_t>(bucket)].size(); }

 private:
  void append(Bucket bucket, Placement placed) {
    buckets[static_cast<size_t>(bucket)].push_back(std::move(placed));
  }

  const StatusInputs& inputs_;
  const SelectionReadings& readings_;
};

core::Json history(const organization::OrganizationReport& report) {
  return {{"basis", texts::kHistoryBasis},
          {"business_checked_completed", report.business_checked_completed},
          {"check_blocked", report.completion_check_blocked},
          {"details", texts::kHistoryDetails},
          {"gap_total", report.historical_gap_total},
          {"next_action", texts::kHistoryNextAction},
          {"not_checked", report.completion_not_checked},
          {"source_completed", report.source_completed},
          {"source_sha", internal::optional_text(report.source_sha)},
          {"user_confirmed_completed", report.user_confirmed_completed},
          {"verification_failed", report.completion_verification_failed},
          {"verified_completed", report.verified_completed}};
}

// A gap list in two parts: the gaps of a decision or rule itself, each under its key, and those of a work
// item's own paths or tags, under the item's key.
struct GapLists {
  core::Json own = core::Json::array();
  core::Json of_items = core::Json::array();
};

// `reasons` joined, with each mention of the decision they were judged against naming `decisions`: one gap of
// a work item's paths stands for every decision that gave the same reasons.
std::string item_gap_detail(const std::vector<std::string>& reasons,
                            const std::vector<std::string>& decisions) {
  std::string detail = fmt::format("{}", fmt::join(reasons, "; "));
  const std::string_view mention = store::evidence::kReasonsDecision;
  const std::string named = fmt::format("the affected_keys of decision{} {}",
                                        decisions.size() == 1 ? "" : "s", fmt::join(decisions, ", "));
  for (size_t at = detail.find(mention); at != std::string::npos;
       at = detail.find(mention, at + named.size())) {
    detail.replace(at, mention.size(), named);
    if (decisions.size() == 1) continue;
    // Several decisions share the paths entry the sentence ends with.
    constexpr std::string_view kIts = "matches its paths entry";
    if (const size_t its = detail.find(kIts, at + named.size()); its != std::string::npos)
      detail.replace(its, kIts.size(), "matches their paths entry");
  }
  return detail;
}

// The decision gaps that leave the open items' contexts incomplete, with the reasons their compiles give: a
// gap of the decision itself (it declares no applicability, has no statement, or its source is not fresh)
// once under its key, and a gap of a work item's own paths once under the item's key, naming every decision
// that gives it. A listing that cannot be read leaves the lists empty: each context reports it.
GapLists decision_gaps(store::opening::StoreHandle& store, const std::string& project_id,
                       const std::vector<const ProjectedWorkItem*>& open_items) {
  GapLists lists;
  auto read = store::evidence::decision_applicability_for_items(store.connection, project_id, open_items);
  if (!read) return lists;
  const store::evidence::ItemsApplicability& judged = *read;
  // A gap under a work item's key, with the decisions that give it, in the order they came.
  struct ItemGap {
    const std::vector<std::string>* reasons;
    const std::string* target;
    std::vector<std::string> decisions;
  };
  std::vector<ItemGap> item_gaps;
  constexpr size_t kOwn = std::numeric_limits<size_t>::max();
  // The reasons already listed under each target, compared before they are joined (many items share a
  // decision's reasons, and many decisions an item's), with the item gap they are, or kOwn.
  std::map<std::string_view, std::vector<std::pair<const std::vector<std::string>*, size_t>>> listed;
  std::set<size_t> without_statement;
  for (size_t i = 0; i < open_items.size(); ++i) {
    for (const auto& [index, verdict] : judged.verdicts[i]) {
      const auto& row = judged.decisions[index];
      const std::vector<std::string>& reasons = verdict.reasons;
      if (reasons.empty()) {
        if (!core::text::is_blank(row.record.decision) || !without_statement.insert(index).second) continue;
        lists.own.push_back({{"code", "decision_unresolved"},
                             {"detail", context::assessment::empty_statement_reason(
                                            row.record.meta.external_key, row.source->locator)},
                             {"target", row.record.meta.external_key}});
        continue;
      }
      const bool of_item = std::ranges::any_of(reasons, [](const std::string& reason) {
        return reason.starts_with(store::evidence::kUnknownWorkPathsPrefix);
      });
      const std::string& target =
          of_item ? open_items[i]->record.meta.external_key : row.record.meta.external_key;
      auto& seen = listed[target];
      auto same = std::ranges::find_if(seen, [&](const auto& other) { return *other.first == reasons; });
      if (same != seen.end()) {
        if (same->second != kOwn) {
          std::vector<std::string>& named = item_gaps[same->second].decisions;
          if (std::ranges::find(named, row.record.meta.external_key) == named.end())
            named.push_back(row.record.meta.external_key);
        }
        continue;
      }
      if (of_item) {
        seen.emplace_back(&reasons, item_gaps.size());
        item_gaps.push_back({&reasons, &target, {row.record.meta.external_key}});
        continue;
      }
      seen.emplace_back(&reasons, kOwn);
      lists.own.push_back({{"code", "decision_unresolved"},
                           {"detail", fmt::format("{}", fmt::join(reasons, "; "))},
                           {"target", target}});
    }
  }
  for (const ItemGap& gap : item_gaps)
    lists.of_items.push_back({{"code", "decision_unresolved"},
                              {"detail", item_gap_detail(*gap.reasons, gap.decisions)},
                              {"target", *gap.target}});
  return lists;
}

// The hard rules (and rules without severity) whose applicability to an open item stays unknown, judged as
// the item's compile judges them, with the same reasons and repairs: a gap of the rule itself once under its
// key, and one of the item's own paths or tags once under the item's key. A session's compile names its
// agent, so a rule unknown only for want of one is no gap of the work.
GapLists rule_gaps(store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
                   const std::vector<ProjectedWorkItem>& work_items,
                   const std::vector<const ProjectedWorkItem*>& open_items) {
  using namespace context::rules;
  GapLists lists;
  if (open_items.empty()) return lists;
  auto rows = store::projection::query_projected_rules(store.connection, project.id);
  if (!rows) return lists;
  std::erase_if(*rows, [](const auto& row) { return !may_be_hard(row.record); });
  if (rows->empty()) return lists;
  // Each path scope compiled once, for all the items it is compared with.
  std::vector<std::optional<core::query::PathScope>> path_scopes(rows->size());
  for (size_t r = 0; r < rows->size(); ++r) {
    const std::optional<core::Scope>& scope = (*rows)[r].record.scope;
    if (scope && scope->type == core::ScopeKind::Path)
      path_scopes[r] = core::query::PathScope::compile(scope->value);
  }
  std::optional<std::string> scope_repair;
  // The reasons listed under each rule's key, and under the item judged now: an item's reasons name the item
  // once repaired, a rule's own do not, so the reasons before their repairs tell a gap listed already.
  std::vector<std::vector<std::vector<std::string>>> listed_of_rule(rows->size());
  auto first = [](std::vector<std::vector<std::string>>& listed, const std::vector<std::string>& reasons) {
    if (std::ranges::find(listed, reasons) != listed.end()) return false;
    listed.push_back(reasons);
    return true;
  };
  for (const ProjectedWorkItem* item : open_items) {
    const core::WorkItem& work = item->record;
    context::request::WorkScope scope =
        rule_scope(project.external_key, &work, std::nullopt, std::nullopt, std::nullopt);
    const core::query::RuleScopeContext compared{
        std::move(scope.project_key), std::move(scope.paths),
        std::move(scope.tags),        std::move(scope.work_item_key),
        std::move(scope.agent_id),    rule_paths(&work.paths, std::nullopt).reach};
    std::vector<std::vector<std::string>> listed_of_item;
    std::optional<RuleRepairs> repairs;
    for (size_t r = 0; r < rows->size(); ++r) {
      const auto& row = (*rows)[r];
      core::query::RuleVerdict verdict = core::query::judge_rule(row.record, row.source->freshness, compared,
                                                                 path_scopes[r] ? &*path_scopes[r] : nullptr);
      if (verdict.applicability != core::query::RuleApplicability::Unknown) continue;
      std::erase(verdict.reasons, kAgentContextUnknown);
      if (verdict.reasons.empty()) continue;
      const bool of_item = std::ranges::any_of(verdict.reasons, [](const std::string& reason) {
        return reason == kPathContextUnknown || reason == kTagContextUnknown;
      });
      if (!first(of_item ? listed_of_item : listed_of_rule[r], verdict.reasons)) continue;
      if (!repairs) repairs = work_rule_repairs(&work, std::nullopt, std::nullopt);
      if (!scope_repair && lacks_scope(verdict.reasons))
        scope_repair = unscoped_rule_repair(open_work_without_file_paths(
            work_items, [](const ProjectedWorkItem& w) -> const auto& { return w.record; }));
      repairs->scope = scope_repair.value_or("");
      add_repairs(verdict.reasons, *repairs);
      (of_item ? lists.of_items : lists.own)
          .push_back({{"code", "hard_rule_unresolved"},
                      {"detail", fmt::format("{}", fmt::join(verdict.reasons, "; "))},
                      {"target", of_item ? work.meta.external_key : row.record.meta.external_key}});
    }
  }
  return lists;
}

}  // namespace

core::Json context_gaps(store::opening::StoreHandle& store, const store::sources::ProjectRecord& project,
                        const std::vector<ProjectedWorkItem>& work_items,
                        const std::vector<const ProjectedWorkItem*>& open_items) {
  GapLists decisions = decision_gaps(store, project.id, open_items);
  GapLists rules = rule_gaps(store, project, work_items, open_items);
  // The gaps of decisions and rules first: repairing one may clear or change an item's.
  core::Json gaps = core::Json::array();
  for (core::Json* part : {&decisions.own, &rules.own, &decisions.of_items, &rules.of_items})
    for (core::Json& gap : *part) gaps.push_back(std::move(gap));
  return gaps;
}

core::Json listed_context_gaps(core::Json gaps, size_t cap) {
  if (gaps.size() > cap) gaps.erase(gaps.begin() + static_cast<std::ptrdiff_t>(cap), gaps.end());
  // A reason carries source text (a path, a locator): withheld whole when the classifier flags it, never cut,
  // for its repair is at its end.
  for (core::Json& gap : gaps)
    if (core::secrets::contains_secret(gap.at("detail").get_ref<const std::string&>()))
      gap["detail"] = core::secrets::kWithheldText;
  return gaps;
}

core::Result<core::Json> build_queue_page(const std::array<size_t, 4>& sizes, const QueueEntry& entry_at,
                                          std::string_view queue, uint64_t offset, uint64_t limit) {
  const bool all = queue == texts::kAllBuckets;
  if (limit < 1 || limit > texts::kMaxQueueLimit || (!all && !in(texts::kBucketNames, queue)))
    return core::fail(core::Error::invalid_input(std::string(texts::kBadQueue)));
  uint64_t total = 0;
  core::Json items = core::Json::array();
  for (size_t b = 0; b < sizes.size(); ++b) {
    if (!all && texts::kBucketNames[b] != queue) continue;
    for (size_t i = 0; i < sizes[b]; ++i, ++total) {
      if (total < offset || items.size() >= limit) continue;
      KIV_TRY_ASSIGN(core::Json item, entry_at(b, i));
      item["queue"] = texts::kBucketNames[b];
      items.push_back(std::move(item));
    }
  }
  const uint64_t shown = items.size();
  const uint64_t end = offset > UINT64_MAX - shown ? UINT64_MAX : offset + shown;
  return core::Json{{"has_more", end < total}, {"items", std::move(items)},
                    {"limit", limit},          {"offset", offset},
                    {"queue", queue},          {"total", total}};
}

core::Result<core::Json> build_queue_page(const QueueBuckets& buckets, std::string_view queue,
                                          uint64_t offset, uint64_t limit) {
  std::array<size_t, 4> sizes{};
  for (size_t b = 0; b < buckets.size(); ++b) sizes[b] = buckets[b].size();
  return build_queue_page(
      sizes, [&](size_t b, size_t i) -> core::Result<core::Json> { return buckets[b][i]; }, queue, offset,
      limit);
}

core::Result<core::Json> build_action_report(const StatusInputs& inputs,
                                             const std::optional<QueueRequest>& queue) {
  KIV_TRY_ASSIGN(SelectedWork selected, validate_summary_selection(inputs));
  std::unordered_map<std::string_view, const store::work::ListedReadiness*> readiness;
  for (const auto* list : {&inputs.readiness.ready, &inputs.readiness.blocked})
    for (const auto& entry : *list) readiness.emplace(entry.item().record.meta.external_key, &entry);

  KIV_TRY_ASSIGN(SelectionReadings readings, read_selection(inputs));
  HeldKeys related(inputs.selection.work.begin(), inputs.selection.work.end());
  related.reserve(2 * selected.size());
  BucketSorter sorter(inputs, readings);
  // The items the selected entries' graphs reach are related too: gathered in one walk.
  std::vector<const store::work::ListedReadiness*> reaching;
  std::vector<const ProjectedWorkItem*> open_items;
  for (const auto* item : selected) {
    const core::WorkStatus status = item->record.status;
    if (item->record.archived || status == core::WorkStatus::Completed ||
        status == core::WorkStatus::Cancelled)
      continue;
    related.insert(item->record.meta.external_key);
    open_items.push_back(item);
    auto found = readiness.find(item->record.meta.external_key);
    const store::work::ListedReadiness* entry = found == readiness.end() ? nullptr : found->second;
    if (entry) reaching.push_back(entry);
    KIV_TRY(sorter.place(*item, entry));
  }
  for (std::string_view key : store::work::reached_item_keys(reaching)) related.emplace(key);
  HeldKeys linked;
  for (const auto& edge : inputs.organization.goal_links)
    if (related.contains(edge.from_key)) linked.insert(edge.to_key);

  const organization::OrganizationReport& report = inputs.organization.report;
  core::Json gaps = core::Json::array();
  uint64_t gap_sample_total = 0;
  for (const auto& gap : report.gaps) {
    if (!core::status::keeps_action_entry(gap.target, related, linked)) continue;
    if (++gap_sample_total <= texts::kListCap)
      gaps.push_back({{"code", gap.code}, {"detail", summary_text(gap.detail)}, {"target", gap.target}});
  }

  const core::Json all_context_gaps =
      context_gaps(inputs.store, inputs.project, inputs.work_items, open_items);
  const uint64_t context_gap_total = all_context_gaps.size();
  core::Json shown_context_gaps = listed_context_gaps(all_context_gaps, texts::kListCap);

  KIV_TRY_ASSIGN(core::Json current, sorter.first_entries(Bucket::Current));
  KIV_TRY_ASSIGN(core::Json ready, sorter.first_entries(Bucket::Ready));
  KIV_TRY_ASSIGN(core::Json waiting, sorter.first_entries(Bucket::Waiting));
  KIV_TRY_ASSIGN(core::Json blocked, sorter.first_entries(Bucket::Blocked));
  size_t guidance_row = 3;
  for (size_t b = 0; b < 3 && guidance_row == 3; ++b)
    if (!sorter.buckets[b].empty()) guidance_row = b;
  const core::ActionGuidance guidance = guidance_of(texts::kBucketGuidance[guidance_row]);
  core::Json suggested = !current.empty() ? current.front()
                         : !ready.empty() ? ready.front()
                                          : core::Json(nullptr);

  KIV_TRY_ASSIGN(auto audit, internal::audit_now(inputs));
  KIV_TRY_ASSIGN(core::Json progress, internal::single_progress(inputs, selected));

  core::Json view = internal::view_frame(inputs, selected);
  view["blocked"] = std::move(blocked);
  view["blocked_count"] = sorter.size(Bucket::Blocked);
  view["context_gaps"] = std::move(shown_context_gaps);
  view["count_basis"] = texts::kActionCountBasis;
  view["current"] = std::move(current);
  view["current_total"] = sorter.size(Bucket::Current);
  view["guidance"] = core::codec::to_json(guidance);
  view["held_ready_count"] = sorter.held_ready;
  view["history"] = history(report);
  view["next_action"] = suggested.is_null() ? core::Json(guidance.next_action) : suggested.at("next_action");
  view["omissions"] = {{"blocked", internal::omitted(sorter.size(Bucket::Blocked))},
                       {"context_gaps", internal::omitted(context_gap_total)},
                       {"current", internal::omitted(sorter.size(Bucket::Current))},
                       {"details", texts::kActionOmissionDetails},
                       {"gaps", internal::omitted(gap_sample_total)},
                       {"not_evaluated", texts::kActionNotEvaluated},
                       {"organization_scan_truncated", report.truncated},
                       {"outside_scope", inputs.work_items.size() - selected.size()},
                       {"pending_operations", internal::omitted(audit.findings.size())},
                       {"ready", internal::omitted(sorter.size(Bucket::Ready))},
                       {"waiting", internal::omitted(sorter.size(Bucket::Waiting))}};
  view["organization"] = {
      {"business_execution_ready", report.business_execution_ready},
      {"current_gap_total", report.gap_total - std::min(report.gap_total, report.historical_gap_total)},
      {"gap_sample_total", gap_sample_total},
      {"gaps", std::move(gaps)},
      {"project_gap_total", report.gap_total},
      {"state", organization::state_value(report.state)}};
  core::Json findings = core::Json::array();
  for (size_t i = 0; i < audit.findings.size() && i < texts::kListCap; ++i)
    findings.push_back(internal::finding_item(audit.findings[i]));
  view["pending_operations"] = {{"basis", texts::kActionPendingBasis},
                                {"details", texts::kActionPendingDetails},
                                {"items", std::move(findings)},
                                {"total", audit.findings.size()}};
  view["progress"] = std::move(progress);
  view["ready"] = std::move(ready);
  view["ready_count"] = sorter.size(Bucket::Ready);
  view["suggested_work"] = std::move(suggested);
  view["view"] = texts::kActionView;
  view["waiting"] = std::move(waiting);
  view["waiting_count"] = sorter.size(Bucket::Waiting);
  if (queue) {
    std::array<size_t, 4> sizes{};
    for (size_t b = 0; b < sizes.size(); ++b) sizes[b] = sorter.buckets[b].size();
    KIV_TRY_ASSIGN(core::Json page,
                   build_queue_page(
                       sizes, [&](size_t b, size_t i) { return sorter.entry(static_cast<Bucket>(b), i); },
                       queue->queue, queue->offset, queue->limit));
    view["page"] = std::move(page);
  }
  return view;
}

}  // namespace kiv::runtime::status

#include "context/compile/goal_context.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "store/projection/projected_query.hpp"
#include "store/projection/source_projection.hpp"

namespace kiv::context::compile {
namespace {

bool is_any_of(std::string_view word, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return core::text::equal_ignoring_ascii_case(word, w); });
}

constexpr std::array<std::string_view, 6> kClosedStatuses = {"done",     "retired",   "canceled",
                                                             "archived", "completed", "cancelled"};
constexpr std::array<std::string_view, 5> kDraftStatuses = {"draft", "unknown", "pending", "candidate",
                                                            "needs_confirmation"};
constexpr std::string_view kIntakeBaselineTitle = "Establish a verified project baseline";

// The goal of `key`: among active rows with that key, the lowest source id, then goal id,
// so the answer never depends on a query plan. None when the key has no goal.
core::Result<std::optional<ContextGoal>> find_goal(store::opening::StoreHandle& store,
                                                   const std::string& project_id, const std::string& key) {
  KIV_TRY_ASSIGN(auto rows,
                 store::projection::query_projected_goals(store.connection, project_id, {.reference = key}));
  if (rows.empty()) return std::optional<ContextGoal>{};
  auto best = std::min_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source->id, a.record.meta.id) < std::tie(b.source->id, b.record.meta.id);
  });
  return std::optional<ContextGoal>(ContextGoal{.goal = std::move(best->record), .source = *best->source});
}

}  // namespace

core::Result<std::vector<ContextGoal>> read_context_goals(
    store::opening::StoreHandle& store, const std::string& project_id,
    const std::vector<store::records::Source>& active_sources, const std::vector<std::string>& goal_keys) {
  std::vector<ContextGoal> goals;
  if (!goal_keys.empty()) {
    std::vector<std::string> keys = goal_keys;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys) {
      KIV_TRY_ASSIGN(auto goal, find_goal(store, project_id, key));
      if (goal) goals.push_back(std::move(*goal));
    }
  } else {
    for (const store::records::Source& source : active_sources) {
      if ((source.domain != "ledger" && source.domain != "goal") || source.role != "primary") continue;
      KIV_TRY_ASSIGN(auto payloads, store::projection::list_source_payloads(
                                        store, source, store::projection::ProjectedKind::Goal));
      for (const std::string& text : payloads) {
        KIV_TRY_ASSIGN(core::Json payload, core::json::parse(text));
        // A payload that is not an object fails here with the reader's "expected struct Goal".
        KIV_TRY_ASSIGN(core::Goal goal, core::codec::read<core::Goal>(payload));
        if (is_any_of(goal.status, kClosedStatuses)) continue;
        goals.push_back(ContextGoal{.goal = std::move(goal), .source = source});
      }
    }
  }
  std::stable_sort(goals.begin(), goals.end(), [](const ContextGoal& a, const ContextGoal& b) {
    return a.goal.meta.external_key < b.goal.meta.external_key;
  });
  return goals;
}

bool is_runtime_intake_path(std::string_view path) {
  return path.find(".kiv/intake/") != std::string_view::npos;
}

bool goal_state_incomplete(const ContextGoal& goal) {
  if (goal.source.freshness != core::SourceFreshness::Fresh) return true;
  std::string_view status = core::text::trim(goal.goal.status);
  if (status.empty() || is_any_of(status, kDraftStatuses)) return true;
  std::string locator = goal.source.locator;
  std::replace(locator.begin(), locator.end(), '\\', '/');
  if (is_runtime_intake_path(locator) && goal.goal.title == kIntakeBaselineTitle) return true;
  return core::text::is_blank(goal.goal.title);
}

}  // namespace kiv::context::compile

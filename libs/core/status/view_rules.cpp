/*
 * Decides which records a view shows: a work item must pass the key, goal and milestone tests in
 * turn, and a summary entry needs one match.
 */
#include "core/status/view_rules.hpp"

#include "core/file_url.hpp"

namespace kiv::core::status {

bool selects_work(const WorkSelection& selection, const WorkItem& item) {
  const std::string& key = item.meta.external_key;
  if (!selection.work_keys.empty() &&
      std::ranges::find(selection.work_keys, key) == selection.work_keys.end())
    return false;
  if (selection.goal_work_keys && !selection.goal_work_keys->contains(key)) return false;
  if (!selection.milestone) return true;
  // Must come before the path lookup below, which dereferences the item's milestone.
  if (!item.milestone) return false;
  if (item.milestone == selection.milestone) return true;
  return selection.milestone_root &&
         file_url::project_reference_key(*selection.milestone_root, *item.milestone, true) ==
             selection.milestone;
}

bool keeps_summary_entry(std::string_view key, const std::set<std::string, std::less<>>& selected,
                         const std::optional<std::string>& single_selected) {
  return key == kProjectEntryKey || selected.contains(key) || (single_selected && *single_selected == key);
}

}  // namespace kiv::core::status

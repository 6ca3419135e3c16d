// One reason why a work item cannot be selected for execution.
#pragma once

#include <string>

namespace kiv::store::work {

struct WorkBlocker {
  std::string code;  // "active_claim", "status_not_selectable", "active_blocker", "source_not_fresh", ...
  std::string work_item_key;
  std::string detail;
  bool operator==(const WorkBlocker&) const = default;
};

}  // namespace kiv::store::work

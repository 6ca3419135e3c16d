// One reason why a work item cannot be selected for execution.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::store::work {

struct WorkBlocker {
  std::string code;  // one of kBlockerCodes
  std::string work_item_key;
  std::string detail;
  bool operator==(const WorkBlocker&) const = default;
};

// Every code a blocker carries, in byte order.
inline constexpr std::array<std::string_view, 9> kBlockerCodes = {
    "active_blocker",           "active_claim",       "dependency_cycle",
    "dependency_not_completed", "missing_dependency", "source_not_fresh",
    "status_not_selectable",    "unknown_status",     "work_archived"};

// The code's place in kBlockerCodes; a code outside it stops the process, as it
// can only come from a new blocker kind left out of the table.
size_t blocker_code_index(std::string_view code);

// How many blockers of one readiness carry each code of kBlockerCodes.
struct BlockerCounts {
  std::array<uint32_t, kBlockerCodes.size()> by_code{};

  void add(std::string_view code) { ++by_code[blocker_code_index(code)]; }
  uint32_t of(std::string_view code) const { return by_code[blocker_code_index(code)]; }
  BlockerCounts& operator+=(const BlockerCounts& other) {
    for (size_t i = 0; i < by_code.size(); ++i) by_code[i] += other.by_code[i];
    return *this;
  }
  uint64_t total() const {
    uint64_t sum = 0;
    for (uint32_t n : by_code) sum += n;
    return sum;
  }
  bool operator==(const BlockerCounts&) const = default;
};

}  // namespace kiv::store::work

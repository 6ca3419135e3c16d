// The bootstrap as an agent reads it: plain lines, and the byte ranges of the
// work item's block and of each rule's block, which the bootstrap checks
// against reviewed source content before it lets the text out. Without a
// workstream binding the text names the project and source revisions; with
// one it names the workstream's authority and ownership instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/bootstrap/bootstrap_record.hpp"
#include "context/budget/context_chunks.hpp"
#include "core/errors.hpp"

namespace kiv::context::bootstrap {

inline constexpr std::string_view kWorkItemSpan = "work_item";
inline constexpr std::string_view kRuleSpan = "rule";

// One entity block of the text: from the first byte of its first line to just past its last line feed.
struct BootstrapSpan {
  std::string id;    // ULID
  std::string kind;  // kWorkItemSpan or kRuleSpan
  size_t start = 0;
  size_t end = 0;
  uint64_t revision = 0;
  bool operator==(const BootstrapSpan&) const = default;
};

struct BootstrapText {
  std::string text;
  std::vector<BootstrapSpan> spans;  // in text order
};

// Fails only when an execution's block cannot be written (Json).
core::Result<BootstrapText> render_bootstrap_text(const Bootstrap& bootstrap,
                                                  const std::optional<budget::WorkstreamBinding>& binding);

}  // namespace kiv::context::bootstrap

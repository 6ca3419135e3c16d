// How an Agent Work Branch closes: the caller's close input (outcome,
// summary, merge evidence, what happens to each open loop), its check, the
// version of a source as a closure records it, and the cut of the closing
// summary that fits an event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/source_row.hpp"

namespace kiv::core::branch {

enum class BranchCloseOutcome : uint8_t { Merged, Abandoned };

// Evidence of the merge: Git refs merged from and into, or a source merge
// report in the project (its locator and SHA-256).
struct BranchMergeInput {
  struct Git {
    std::string source_ref;
    std::string target_ref;
    bool operator==(const Git&) const = default;
  };
  struct Source {
    std::string locator;
    std::string sha256;
    bool operator==(const Source&) const = default;
  };
  std::variant<Git, Source> value;
  bool operator==(const BranchMergeInput&) const = default;
};

// What resolved an open loop, or the work item that takes it over.
struct BranchLoopResolution {
  struct Resolved {
    std::string reason;
    std::vector<std::string> references;
    bool operator==(const Resolved&) const = default;
  };
  struct CarryForward {
    std::string reason;
    std::string work_item_key;
    bool operator==(const CarryForward&) const = default;
  };
  std::variant<Resolved, CarryForward> value;
  bool operator==(const BranchLoopResolution&) const = default;
};

struct BranchLoopDisposition {
  std::string checkpoint_id;  // ULID of the checkpoint that recorded the loop
  uint64_t index = 0;         // the loop's position in that checkpoint's open loops
  std::string text;           // the loop's exact text
  BranchLoopResolution resolution;
  bool operator==(const BranchLoopDisposition&) const = default;
};

struct CloseBranchInput {
  uint32_t version = 1;
  BranchCloseOutcome outcome = BranchCloseOutcome::Abandoned;
  std::string summary;
  std::optional<BranchMergeInput> merge;
  std::vector<BranchLoopDisposition> open_loops;
  bool operator==(const CloseBranchInput&) const = default;
};

// The version of one registered source as a branch closure records it.
struct BranchSourceVersion {
  std::string source_id;  // ULID
  uint64_t revision = 0;
  std::string fingerprint;
  std::string locator;
  bool operator==(const BranchSourceVersion&) const = default;
};

}  // namespace kiv::core::branch

namespace kiv::core::branch {

inline constexpr size_t kMaxBoundedBytes = 65536;
inline constexpr size_t kMaxOpenLoops = 1000;
inline constexpr size_t kMaxLoopReferences = 100;
// Longest summary an event may carry.
inline constexpr size_t kEventSummaryCapBytes = 8192;

// Version 1, a bounded summary, at most 1000 loops and merge evidence exactly
// when merged; then the merge evidence; then each loop disposition in order.
Status validate_close_branch_input(const CloseBranchInput& input);

BranchSourceVersion source_version_from_row(const SourceRow& row);

// The closing summary as an event carries it: trimmed, and when longer than
// the event summary cap, cut at a UTF-8 character boundary and ended with
// "…", so that the whole fits 8192 bytes. The closure record keeps the full
// text; only the event's summary is cut. Never blank for a bounded summary.
std::string capped_event_summary(std::string_view summary);

}  // namespace kiv::core::branch

namespace kiv::core::codec {

KIV_ENUM(branch::BranchCloseOutcome, "merged", "abandoned");

KIV_RECORD(branch::BranchMergeInput::Git);
KIV_RECORD(branch::BranchMergeInput::Source);
KIV_RECORD(branch::BranchLoopResolution::Resolved);
KIV_RECORD(branch::BranchLoopResolution::CarryForward);
KIV_RECORD(branch::BranchLoopDisposition);
KIV_RECORD(branch::CloseBranchInput);
KIV_RECORD(branch::BranchSourceVersion);

// Merge evidence, tagged by its member `kind` ("git" or "source").
KIV_TAGGED(branch::BranchMergeInput);
// Loop resolution, tagged by its member `outcome` ("resolved" or "carry_forward").
KIV_TAGGED(branch::BranchLoopResolution);

}  // namespace kiv::core::codec

// `kiv work show` and `kiv work graph`: the two read-only work subcommands.
// Both read a private snapshot of the project and never write to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli {

inline constexpr uint64_t kDefaultGraphLimit = 100;

// `work show ID`: the full picture of one work item.
struct WorkShowInput {
  std::string id;  // the work item's key, echoed as written
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;  // a full source SHA for the evidence currency
  bool cached = false;
  bool operator==(const WorkShowInput&) const = default;
};

// `work graph`: the dependency graph from the given roots (none: every work item).
struct WorkGraphInput {
  std::vector<std::string> root;
  std::optional<std::string> branch;
  uint64_t limit = kDefaultGraphLimit;
  bool operator==(const WorkGraphInput&) const = default;
};

// The work item with its readiness, acceptance, source reference, progress,
// dependencies, decisions and evidence (each with its currency), then the
// read metadata. A malformed source SHA is refused before anything is
// opened; an incomplete source refresh fails SourceStale after the output
// was printed.
core::Status run_work_show(Frame& frame, const WorkShowInput& input);

// The dependency graph merged with the read metadata, always printed as
// JSON. An incomplete source refresh fails before anything is printed.
core::Status run_work_graph(Frame& frame, const WorkGraphInput& input);

}  // namespace kiv::cli

namespace kiv::core::codec {
KIV_RECORD(cli::WorkShowInput);
KIV_RECORD(cli::WorkGraphInput);
}  // namespace kiv::core::codec

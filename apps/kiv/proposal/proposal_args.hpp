// The records of `kiv proposal` that its lines are read into and its
// renderers take; the five review steps share one record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "kiv/common/option_values.hpp"
#include "runtime/proposal/proposal_operations.hpp"

namespace kiv::cli::inline proposal {

// Exactly one of `patch` and `patch_file` is present.
struct ProposalCreateArgs {
  EntityKind kind = EntityKind::Goal;
  std::string target;
  std::string intent;
  std::optional<std::string> patch;
  std::optional<std::string> patch_file;
  std::optional<std::string> session;  // a ULID, upper case
  uint64_t expected_revision = 0;
  bool operator==(const ProposalCreateArgs&) const = default;
};

inline constexpr uint64_t kDefaultProposalLimit = 20;

struct ProposalListArgs {
  std::optional<ProposalStatus> status;  // absent: every status
  uint64_t limit = kDefaultProposalLimit;
  bool operator==(const ProposalListArgs&) const = default;
};

struct ProposalShowArgs {
  std::string id;  // a ULID, upper case
  bool full = false;
  bool operator==(const ProposalShowArgs&) const = default;
};

// `submit`, `approve`, `reject`, `apply` and `recover`.
using runtime::proposal::ReviewArgs;

// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on

namespace kiv::core::codec {
KIV_RECORD(cli::ProposalCreateArgs);
KIV_RECORD(cli::ProposalListArgs);
KIV_RECORD(cli::ProposalShowArgs);
}  // namespace kiv::core::codec

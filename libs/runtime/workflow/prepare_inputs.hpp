// What `work prepare` and `work prepare-completion` are asked: one member per
// option of the command line. The prepare tool reads the same record, its goals
// keyed `goals` as it publishes them; its reply view is the executor's, which
// the tool then sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/ledger.hpp"

namespace kiv::runtime::workflow {

inline constexpr std::string_view kDefaultPrepareView = "full";
inline constexpr std::string_view kDefaultCompletionLevel = "locally_verified";

struct PrepareArgs {
  std::string work;
  std::optional<std::string> session;
  std::optional<std::string> branch;
  std::vector<std::string> goal;
  std::optional<std::string> source_sha;
  std::optional<uint64_t> budget;
  std::string response_view = std::string(kDefaultPrepareView);  // full, summary or action
  bool operator==(const PrepareArgs&) const = default;
};

// The prepare-completion tool reads the same record. It gives the level as
// one of the evidence levels, and requires it; the command line names it by a
// word of any text (`level_name`), which the request reads as a level.
struct CompletionArgs {
  std::string work;
  std::string report;
  std::string evidence_key;
  std::string source_sha;
  core::EvidenceLevel level = core::EvidenceLevel::LocallyVerified;
  std::optional<std::string> branch;
  std::optional<std::string> level_name;
  bool operator==(const CompletionArgs&) const = default;
};

}  // namespace kiv::runtime::workflow

namespace kiv::core::codec {
KIV_RECORD(runtime::workflow::PrepareArgs);
KIV_RECORD(runtime::workflow::CompletionArgs);
}  // namespace kiv::core::codec

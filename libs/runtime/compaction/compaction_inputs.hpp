// What `session compaction observe`, `inspect` and `defer` are asked: one
// member per option of the command line. The inspect and defer tools read the
// same records, in the order of their array form.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::compaction {

struct CompactionObserveArgs {
  std::string input;
  bool operator==(const CompactionObserveArgs&) const = default;
};

struct CompactionInspectArgs {
  std::string session;  // a ULID, upper case
  bool include_observation = false;
  bool operator==(const CompactionInspectArgs&) const = default;
};

struct CompactionDeferArgs {
  std::string session;
  std::string observation_event_id;  // a ULID, upper case
  uint64_t expected_revision = 0;
  bool operator==(const CompactionDeferArgs&) const = default;
};

}  // namespace kiv::runtime::compaction

namespace kiv::core::codec {
KIV_RECORD(runtime::compaction::CompactionObserveArgs);
KIV_RECORD(runtime::compaction::CompactionInspectArgs);
KIV_RECORD(runtime::compaction::CompactionDeferArgs);
}  // namespace kiv::core::codec

// The document with which a host reports a completed native compaction of an
// agent's context to `session compaction observe`: the session, the project
// revision the caller last saw, the host's observation and, optionally, the
// policy under which it is assessed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"

namespace kiv::cli {

// The threshold of the policy when the document names none.
inline constexpr uint8_t kDefaultPostCompactionThresholdPercent = 50;

struct ObserveCompactionRequest {
  std::string session;  // a ULID, upper case
  uint64_t expected_revision = 0;
  core::compaction::CompactionObservation observation;
  core::compaction::CompactionPolicy policy{kDefaultPostCompactionThresholdPercent};
  bool operator==(const ObserveCompactionRequest&) const = default;
};

// One JSON object (members in any order, each at most once, no others) or one
// array (session, expected revision, observation, then optionally the
// policy), and nothing after it but white space. The failure keeps the
// reader's own detail.
core::Result<ObserveCompactionRequest> read_observe_compaction_request(std::string_view document);

// The same reading as the compaction command reports it: every failure is the
// one InvalidInput that names what the document must hold.
core::Result<ObserveCompactionRequest> compaction_request_from_input(std::string_view document);

}  // namespace kiv::cli

namespace kiv::core::codec {
KIV_RECORD(cli::ObserveCompactionRequest);
}  // namespace kiv::core::codec

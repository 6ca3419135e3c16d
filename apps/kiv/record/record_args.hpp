// The records of `kiv artifact`, `kiv decision` and `kiv evidence` that their
// lines are read into and their handlers take, with their byte limits.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"
#include "runtime/records/record_reads.hpp"

namespace kiv::cli::inline record {

inline constexpr uint64_t kDefaultReadBytes = runtime::records::kDefaultReadBytes;
inline constexpr uint64_t kDefaultArtifactBytes = 67108864;

namespace artifact_args {
struct Add {
  std::string path;
  std::string artifact_type;
  std::string mime;
  std::string source_event;  // ULID
  uint64_t max_bytes = kDefaultArtifactBytes;
  uint64_t expected_revision = 0;
};
struct Show {
  std::string id;  // ULID
};
struct Cat {
  std::string id;  // ULID
  uint64_t max_bytes = kDefaultReadBytes;
};
}  // namespace artifact_args

struct DecisionShowArgs {
  std::string id;  // a key or an ID
  bool full = false;
  uint64_t max_bytes = kDefaultReadBytes;
};

namespace evidence_args {
using Add = runtime::records::EvidenceAddInput;
using Show = runtime::records::EvidenceShowInput;
}  // namespace evidence_args

// clang-format off
}  // namespace kiv::cli::record
// clang-format on

namespace kiv::core::codec {
KIV_RECORD(cli::DecisionShowArgs);
}  // namespace kiv::core::codec

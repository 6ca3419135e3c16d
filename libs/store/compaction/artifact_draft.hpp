// An external file to register as an artifact: what it is, where it lives,
// its digest, size and media type, and the event that produced it. Its JSON
// form (codec::to_json) is what the secret screen sees before registration.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::store::compaction {

struct ArtifactDraft {
  std::string artifact_type;
  std::string locator;
  std::string sha256;
  uint64_t size = 0;
  std::string mime;
  std::string source_event_id;  // ULID
  bool operator==(const ArtifactDraft&) const = default;
};

}  // namespace kiv::store::compaction

namespace kiv::core::codec {

KIV_RECORD(store::compaction::ArtifactDraft);

}  // namespace kiv::core::codec

// What a proposal's source check found: the source version read at the check
// and when. A proposal application reports it as `source_check`.
#pragma once

#include <cstdint>
#include <string>

#include "core/codec/record_declaration.hpp"

namespace kiv::core::records {

struct SourceCheck {
  std::string locator;      // of the version read now; a Git locator names the commit
  std::string fingerprint;  // "sha256:" + 64 hex
  std::string adapter;
  int64_t checked_at = 0;  // Unix milliseconds
  bool operator==(const SourceCheck&) const = default;
};

}  // namespace kiv::core::records

namespace kiv::core::codec {
KIV_RECORD(records::SourceCheck);
}  // namespace kiv::core::codec

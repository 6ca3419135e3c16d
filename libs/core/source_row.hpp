// A plain view of a registered source's store row, as branch closing reads
// it. The store fills it from its own records; the core never opens the store.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::core {

// One active registered source, as branch closing records its version.
struct SourceRow {
  std::string id;  // ULID
  uint64_t revision = 0;
  std::string fingerprint;  // "sha256:" + 64 hex
  std::string locator;
  bool operator==(const SourceRow&) const = default;
};

}  // namespace kiv::core

// Snapshots and projection contexts for the tests of the ledger readers.
#pragma once

#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::testing {

inline constexpr const char* kSourceId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline constexpr const char* kProject = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
inline constexpr const char* kLocator = "file:///work/project/ledger.txt";

inline locator::SourceSnapshot file_snapshot(std::string_view bytes) {
  return {
      .locator = kLocator, .fingerprint = core::hash::sha256_fingerprint(bytes), .bytes = std::string(bytes)};
}

inline projection::ProjectionContext context(uint64_t revision = 4) {
  return {.source = {.id = kSourceId, .project_id = kProject, .locator = kLocator, .revision = revision}};
}

inline manifest::SourceSpec spec(std::string domain, std::string adapter,
                                 core::Json options = core::Json::object()) {
  return {.domain = std::move(domain),
          .role = "primary",
          .adapter = std::move(adapter),
          .options = std::move(options)};
}

}  // namespace kiv::source::testing

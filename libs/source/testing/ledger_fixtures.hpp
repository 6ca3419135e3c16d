// Snapshots and projection contexts for the tests of the ledger readers.
#pragma once

#include <fmt/format.h>

#include <iterator>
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

// A YAML work ledger of `items` planned work items under one goal, each
// with a summary of `summary_bytes` letters (a record is about 95 bytes more);
// `variant` is written into every title, so ledgers of two variants differ in
// every record.
inline std::string yaml_work_ledger(int items, std::string_view variant, size_t summary_bytes) {
  std::string ledger = "goals:\n  - {id: G-1, title: Ship}\nwork_items:\n";
  ledger.reserve(ledger.size() + static_cast<size_t>(items) * (summary_bytes + 100));
  const std::string summary(summary_bytes, 's');
  for (int i = 0; i < items; ++i)
    fmt::format_to(std::back_inserter(ledger),
                   "  - id: W-{:05}\n    title: \"Record {} {}\"\n    status: planned\n    goals: [G-1]\n"
                   "    summary: \"{}\"\n",
                   i, i, variant, summary);
  return ledger;
}

}  // namespace kiv::source::testing

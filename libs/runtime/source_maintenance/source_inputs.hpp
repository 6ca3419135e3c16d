// What the `source` subcommands are asked: one member per option of the
// command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"

namespace kiv::runtime::source_maintenance {

inline constexpr uint64_t kDefaultReadBytes = 65536;

struct SourceInventoryArgs {
  std::vector<std::string> includes;  // at least one
  std::vector<std::string> exclude_globs;
  std::optional<std::string> baseline;
};

struct RelocateArgs {
  std::string source;  // ULID
  std::string to;
  bool accept = false;
  std::optional<std::string> expected_preview;
};

struct RelocateStatusArgs {
  std::string fingerprint;
};

struct RelocateRecoverArgs {
  std::string fingerprint;
};

struct SourceConfigureArgs {
  std::string manifest;
  bool accept = false;
  std::optional<std::string> expected_preview;
};

struct SourceConfigureStatusArgs {
  std::string preview_fingerprint;
};

// The bounded read of one registered source.
struct SourceRead {
  std::string reference;
  bool content = false;
  uint64_t max_bytes = kDefaultReadBytes;  // applies to the whole read, a line range included
  std::optional<uint64_t> source_revision;
  std::optional<std::string> fingerprint;
  std::optional<uint64_t> start_line;
  std::optional<uint64_t> end_line;
};

struct SourceListArgs {};
struct SourceScanArgs {};
// `source reindex`, and the reindex tool, which requires the revision it
// expects and never forces a reindex.
struct SourceReindexArgs {
  uint64_t expected_revision = 0;
  bool force = false;
  bool operator==(const SourceReindexArgs&) const = default;
};

}  // namespace kiv::runtime::source_maintenance

namespace kiv::core::codec {
KIV_RECORD(runtime::source_maintenance::SourceInventoryArgs);
KIV_RECORD(runtime::source_maintenance::RelocateArgs);
KIV_RECORD(runtime::source_maintenance::RelocateStatusArgs);
KIV_RECORD(runtime::source_maintenance::RelocateRecoverArgs);
KIV_RECORD(runtime::source_maintenance::SourceConfigureArgs);
KIV_RECORD(runtime::source_maintenance::SourceConfigureStatusArgs);
KIV_RECORD(runtime::source_maintenance::SourceRead);
KIV_RECORD(runtime::source_maintenance::SourceListArgs);
KIV_RECORD(runtime::source_maintenance::SourceScanArgs);
KIV_RECORD(runtime::source_maintenance::SourceReindexArgs);
}  // namespace kiv::core::codec

// The one check of a source SHA a caller names: a full source hash (a Git
// commit id of 40 or 64 hexadecimal digits, either case), or 40 digits where
// only a Git SHA-1 is recorded. Each road refuses in its own published words.
#pragma once

#include <optional>
#include <string_view>

#include "core/errors.hpp"

namespace kiv::runtime {

enum class ShaLength { SourceHash, GitSha1 };

struct SourceShaRule {
  ShaLength length;
  std::string_view refusal;  // the InvalidInput text
};

// A command line's `--source-sha`, checked before anything is opened.
inline constexpr SourceShaRule kCommandSourceSha{ShaLength::SourceHash,
                                                 "--source-sha requires a full source SHA"};
// A tool's `source_sha`.
inline constexpr SourceShaRule kToolSourceSha{ShaLength::SourceHash, "source_sha must be a full source hash"};
// A backup's `--source-sha`: the caller's Git SHA-1 recorded as written and never compared with anything.
inline constexpr SourceShaRule kBackupSourceSha{
    ShaLength::GitSha1, "source-sha must be a full Git SHA; this remains a caller assertion"};

// An absent SHA passes; a present one must have the rule's length, else
// InvalidInput with the rule's refusal.
core::Status check_source_sha(std::optional<std::string_view> sha, const SourceShaRule& rule);

}  // namespace kiv::runtime

// Reading back a registered local file (an evidence report or a confirmation
// artifact) for a check that relies on its content: the file must still lie
// inside the project or an authorized root, be a regular file read whole
// within a limit without changing meanwhile, match its registered size and
// SHA-256 when they are known, and hold no secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::artifact {

inline constexpr uint64_t kRegisteredReadLimitMax = 16777216;

// The refusal of a registered file that lies outside the project and its authorized roots.
inline constexpr std::string_view kOutsideRoots = "registered file is outside project and authorized roots";

// The file's bytes. `registered_size` is compared only when given, and the
// SHA-256 (hex, either case) likewise. Errors: InvalidInput "read limit must
// be 1..16777216 bytes", "artifact exceeds <limit> byte read limit", "registered
// content is not a regular file", "content has <n> bytes; limit is <limit>",
// "content grew beyond read limit"; Unsupported for a "://" locator;
// SourceConflict "project root moved since registration", "artifact size
// differs from its registered metadata", "registered content changed during
// reading", "registered content SHA256 does not match"; RuleViolation
// kOutsideRoots (judged by the locator's form before the file is looked at,
// and again where its links lead, naming the locator) or the secret screen's;
// Io naming the locator, and the store's errors.
core::Result<std::string> verify_registered_file(store::opening::StoreHandle& store,
                                                 const std::string& project_id, std::string_view locator,
                                                 std::optional<uint64_t> registered_size,
                                                 const std::optional<std::string>& registered_sha256,
                                                 uint64_t read_limit);

}  // namespace kiv::runtime::artifact

// The manifest written as TOML: the text stored in `.kiv/project.toml` and
// shown for review before it is. Plans fingerprint this text, so one manifest
// always gives the same bytes: the keys of each table in their record order,
// `context_profile` only for the minimal profile, absent optional keys left
// out, and each source's options as one inline table with keys in byte order.
#pragma once

#include <string>

#include "core/errors.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::source::manifest {

// Errors: InvalidInput "path contains invalid UTF-8 characters" (a source
// path or authorized root), "manifest text contains invalid UTF-8 characters"
// (any other text), "manifest option <key> has no TOML value" (a null).
core::Result<std::string> manifest_to_toml(const Manifest& manifest);

}  // namespace kiv::source::manifest

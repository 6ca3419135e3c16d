// Source initialisation: settles a project's source mapping (an explicit
// manifest file, the current `.kiv/project.toml`, or the mapping proposed by
// the authority candidates), shows it for review, and on acceptance creates
// the manifest, appends the runtime entries to `.gitignore`, creates or
// migrates the store, indexes every source and reports the result. It never
// overwrites a manifest, and refuses to create one beside a store that has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/onboarding/source_configuration.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::cli::onboarding {

using runtime::onboarding::kExplicitManifestCap;

struct SourceInitRequest {
  std::string project;                  // the project argument; init passes its canonical root
  std::optional<std::string> manifest;  // absolute, or relative to the project root
  bool accept = false;
  std::optional<std::string> expected_preview;
};

// Prints the preview, or the initialisation's result (JSON under --json); a
// scan with issues is printed and then reported as SourceStale.
core::Status run_source_init(Frame& frame, const SourceInitRequest& request);

// The intake plan of initialisation with no planned files.
core::Result<core::Json> plan_init_preview(const std::filesystem::path& root,
                                           const source::manifest::Manifest& manifest);

// `.kiv/project.toml` under the root can be looked at (links followed).
bool project_has_manifest(const std::filesystem::path& root);

}  // namespace kiv::cli::onboarding

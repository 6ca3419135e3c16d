// A source relocation rebinds one registered file source to another project
// file that already holds exactly the same bytes: the source keeps its id, its
// history and the ids of everything projected from it; only the manifest
// mapping's path, the source's locator and its mapping configuration change.
// The plan is worked out without writing anything: the relocation, the parse
// and the projection it implies are tried on a private copy on disk of the
// store, so an adapter whose object keys would change is refused up front.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "source/locator/source_locator.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::relocation {

using source_maintenance::RelocateArgs;

// Not empty; ordinary names and "." only (no root, drive or ".."). RuleViolation
// "relocation paths must be relative files inside this project" otherwise.
core::Status check_relocation_path(std::string_view path);

// The location of the file source `spec` of `manifest`; a file that cannot be
// found is SourceUnavailable naming its path.
core::Result<source::locator::SourceLocator> locate_file(const std::filesystem::path& root,
                                                         const source::manifest::Manifest& manifest,
                                                         const source::manifest::SourceSpec& spec);

// The relocation plan of `request` in the project at the canonical `root`,
// with its preview fingerprint, keys sorted. Writes nothing and takes no lock
// of the project's store.
core::Result<core::Json> validate_relocation(const std::filesystem::path& root, const RelocateArgs& request);

}  // namespace kiv::runtime::relocation

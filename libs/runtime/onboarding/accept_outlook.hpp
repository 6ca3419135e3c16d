// What an acceptance of a previewed intake plan will meet, for the preview to
// state it: which project files the proposed sources read (and screen), so
// that a file with a content finding holds the intake up exactly when the
// accept reads it, and, when the plan's preflight found this folder's store
// recording the project for another root, the refusal that says so and the
// rebind a moved folder needs first.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/json/value.hpp"
#include "runtime/onboarding/intake_plan.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::onboarding {

// The files of the project that the plan reads for the sources of `manifest`,
// by their project-relative paths ("/"-separated): a planned source's path,
// every other source's locations as its adapter resolves them (a Git
// location by its path in the project). A source whose locations cannot be
// resolved reads nothing (the plan reports it as a source issue).
std::set<std::string> files_read_by_sources(const std::filesystem::path& root,
                                            const source::manifest::Manifest& manifest,
                                            const PlannedFiles& planned);

// A store that records this folder's project for another root.
struct RecordedElsewhereRoad {
  std::string refusal;                // which standing it is, and the way on
  std::optional<std::string> rebind;  // "kiv doctor repair rebind-root ..." when the folder was moved
};

// When the preflight of `plan` (of the canonical `root`) refused because the
// store records the project for another root: that refusal, read again from
// the store; none otherwise, or when the store cannot be read.
std::optional<RecordedElsewhereRoad> recorded_elsewhere_road(const std::filesystem::path& root,
                                                             const core::Json& plan);

}  // namespace kiv::runtime::onboarding

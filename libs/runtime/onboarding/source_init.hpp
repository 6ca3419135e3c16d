// Source initialisation: settles a project's source mapping (an explicit
// manifest file, the current `.kiv/project.toml`, or the mapping proposed by
// the authority candidates) and previews it, or on acceptance creates the
// manifest, appends the runtime entries to `.gitignore`, creates or migrates
// the store, indexes every source and diagnoses the indexed project. It never
// overwrites a manifest, and refuses to create one beside a store that has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "runtime/onboarding/accept_outlook.hpp"
#include "runtime/onboarding/authority_candidates.hpp"
#include "runtime/organization/organization_report.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv::runtime::onboarding {

// The refusal of an acceptance of a reviewed preview where an intake
// acceptance already made the configuration (the one it staged in
// .kiv/intake) and may have stopped before its store was made and indexed.
inline constexpr std::string_view kIntakeAcceptStopped =
    "intake preview changed: an intake acceptance already made .kiv/project.toml from the configuration it "
    "staged in .kiv/intake, and may have stopped before it finished; finish it with kiv init --accept "
    "(without --expected-preview: the configuration in place is taken up as it stands), then check it with "
    "kiv status";

struct SourceInitRequest {
  std::string project;                  // the project argument; init passes its canonical root
  std::optional<std::string> manifest;  // absolute, or relative to the project root
  bool accept = false;
  std::optional<std::string> expected_preview;
};

// The accepted decisions of one decisions folder that declare neither affected_keys nor paths: each such
// decision leaves every work context incomplete until its front matter says which work or files it
// governs. `tokens`: what the statements of those with one would take of every work context if each
// named every work item (affected_keys: ["*"]), as the context compiler renders them.
struct UndeclaredDecisions {
  uint64_t count = 0;
  uint64_t tokens = 0;
  bool operator==(const UndeclaredDecisions&) const = default;
};

// The settled mapping shown for review: the proposed manifest with its text
// and plan (none when the candidates proposed none), and what the candidate
// scan found when it ran.
struct SourceInitPreview {
  bool configuration_exists = false;
  std::optional<source::manifest::Manifest> proposed;
  std::optional<std::string> manifest_toml;
  core::Json plan;  // null without a proposed manifest
  std::vector<AuthorityCandidate> candidates;
  std::vector<std::string> ambiguous_domains;
  // With a configuration in place: the folders of decision records a fresh scan proposes that it
  // reads none of (unmapped_decision_folders).
  std::vector<UnmappedDecisionFolder> unmapped_decision_folders;
  // Per decisions folder of the proposed mapping (by its index there): its accepted decisions that declare
  // no applicability (undeclared_decision_counts).
  std::map<size_t, UndeclaredDecisions> undeclared_decisions;
  // The refusal an acceptance of the proposed mapping meets first (none: it goes through), and, when the
  // plan's preflight found this folder's store recording the project for another root, that refusal with
  // the rebind a moved folder needs.
  std::optional<core::Error> accept_refusal;
  std::optional<RecordedElsewhereRoad> recorded_elsewhere;
};

// An accepted initialisation: the manifest it used and where it lies, the
// index and the organization diagnosis of the indexed project. A scan with
// issues is the caller's to report after it shows the result.
struct InitializedProject {
  bool configuration_created = false;
  source::manifest::Manifest manifest;
  std::filesystem::path manifest_path;
  core::records::ProjectionSummary scan;
  organization::OrganizationReport organization;
};

// The preview without `accept`, the initialised project with it.
using SourceInitResult = std::variant<SourceInitPreview, InitializedProject>;

core::Result<SourceInitResult> initialize_sources(const SourceInitRequest& request);

// The intake plan of initialisation with no planned files.
core::Result<core::Json> plan_init_preview(const std::filesystem::path& root,
                                           const source::manifest::Manifest& manifest);

// For each decisions folder of the mapping (by its index there), its UndeclaredDecisions. A folder that
// cannot be listed is left out, and a document that does not read is not counted (the index reports both).
std::map<size_t, UndeclaredDecisions> undeclared_decision_counts(const std::filesystem::path& root,
                                                                 const source::manifest::Manifest& manifest);

// `.kiv/project.toml` under the root can be looked at (links followed).
bool project_has_manifest(const std::filesystem::path& root);

}  // namespace kiv::runtime::onboarding

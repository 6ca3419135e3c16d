// `init` without a manifest: the intake. It inventories the project and
// detects its ledgers (or takes back a reviewed draft whose inventory still
// matches), applies explicit field and status mappings to the one primary
// ledger, plans the intake files with the manifest and ignore-file effects,
// and previews them; on acceptance it stages the intake files under
// `.kiv/intake-<ULID>/`, proves the directory unchanged, moves them to
// `.kiv/intake/` and initialises the sources from the staged manifest.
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
#include "runtime/onboarding/accept_outlook.hpp"
#include "runtime/onboarding/init_input.hpp"
#include "runtime/onboarding/intake_draft.hpp"
#include "runtime/onboarding/intake_inventory.hpp"
#include "runtime/onboarding/source_init.hpp"
#include "runtime/organization/organization_report.hpp"
#include "source/manifest/intake_files.hpp"

namespace kiv::runtime::onboarding {

// The four intake documents an accepted draft may create.
using source::manifest::kOwnedIntakeFiles;
inline constexpr uint64_t kIntakeDraftReadCap = 4194304;
inline constexpr std::string_view kIntakePreviewNextAction =
    "Review the draft and organization actions. Use init --accept, or edit an external --write-draft before "
    "init "
    "--from-draft <file> --accept. Then run kiv intake inspect.";
inline constexpr std::string_view kDiagnosticNextAction =
    "Use intake review --source <diagnostic locator> --write-draft <review.json>. This diagnostic contains "
    "no source "
    "body and cannot be accepted as an intake draft.";

// What the preview says of a file whose content the secret screen refused:
// one that is no proposed source, and a proposed source (whose path fills the
// braces) with a credential or another finding.
inline constexpr std::string_view kNonSourceFindingNextAction =
    "Not a proposed source: KIV leaves this file out of what it reads (listed by size only, no digest), "
    "so it does not hold up the intake. Keep it out of the source manifest while it holds this text.";
inline constexpr std::string_view kSourceCredentialNextAction =
    "Proposed source: a credential can be neither indexed nor cleared by review. Replace it in {} with a "
    "placeholder such as ${{VAR}} or [redacted], or leave the file out of the mapping, then run kiv "
    "init again; init --accept is refused until then.";
inline constexpr std::string_view kSourceFindingNextAction =
    "Proposed source: if this text is public, review it with kiv intake review --source {0} --write-draft "
    "review.json, give every finding a decision and archive it with kiv intake review --from-review "
    "review.json; otherwise replace the value with a placeholder such as ${{VAR}}. Then run kiv init again; "
    "init --accept is refused until then.";
// Put in front of the preview's next action while a proposed source has a finding.
inline constexpr std::string_view kSourceFindingsPreviewNextAction =
    "A proposed source has a content finding: resolve each source entry of content_findings as its "
    "next_action says before accepting. ";
// Put in front of it when the accept is refused for another reason: the mapping is ambiguous, the
// plan's sources have other issues, this folder's store records the project for another root (the
// braces hold that refusal), or another refusal (the braces hold its message).
inline constexpr std::string_view kAmbiguousPreviewNextAction =
    "init --accept is refused while a domain has several candidates (ambiguous_domains): keep one source "
    "per domain in an external --write-draft and accept that with init --from-draft <file> --accept. ";
inline constexpr std::string_view kSourceIssuesPreviewNextAction =
    "The plan cannot apply: fix each entry of preview.source_issues, then run kiv init again; init --accept "
    "is refused until then. ";
inline constexpr std::string_view kRecordedElsewherePreviewNextAction =
    "This folder's store records the project for another root, and init --accept is refused until that is "
    "settled: {}. ";
inline constexpr std::string_view kRefusedPreviewNextAction = "init --accept is refused: {}. ";

// A file whose content the secret screen refused, whether it is a proposed
// source, and what to do about it.
struct AdvisedFinding {
  ContentFinding finding;
  bool source = false;
  std::string next_action;
};

// The intake shown for review: the draft, the content findings, the
// organization actions of the draft's mapping and the plan of its files.
struct IntakePreview {
  IntakeDraft draft;
  std::vector<AdvisedFinding> content_findings;
  // The refusal an acceptance of this preview meets first (none: it goes through), and, when its
  // plan's preflight found this folder's store recording the project for another root, that refusal
  // with the rebind a moved folder needs; next_action follows from both.
  std::optional<core::Error> accept_refusal;
  std::optional<RecordedElsewhereRoad> recorded_elsewhere;
  std::string next_action;
  organization::OrganizationReport organization;
  core::Json plan;
  // Per decisions folder of the draft's mapping (by its index there): its accepted decisions that declare no
  // applicability (undeclared_decision_counts).
  std::map<size_t, UndeclaredDecisions> undeclared_decisions;
};

// The preview without `accept`, the project initialised from the staged intake with it.
using IntakeInitResult = std::variant<IntakePreview, InitializedProject>;

// The intake of the canonical project `root`. Draft paths (`--from-draft`,
// `--write-draft`) are relative to the working directory; the draft is
// written before an acceptance begins, and a detection stopped by content
// needing review leaves its diagnostic there instead.
core::Result<IntakeInitResult> intake_init(const std::filesystem::path& root, const InitInput& input);

}  // namespace kiv::runtime::onboarding

// `kiv init` and `kiv intake`: onboarding a project directory. `init`
// previews the source authority mapping and, with --accept, writes the manifest
// and initialises the store; its options keep its three ways apart (an
// explicit manifest, the scanned mapping, a reviewed draft) and fill its
// record, `onboarding::InitInput`. `intake` reviews
// one file for sensitive content or inspects the organization actions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/codec/record_declaration.hpp"

namespace kiv::cli::onboarding {

// Through the grammar, exactly one of `source` and `from_review` is present.
struct IntakeReviewArgs {
  std::optional<std::string> source;
  std::optional<std::string> write_draft;
  std::optional<std::string> from_review;
};
struct IntakeInspectArgs {
  std::optional<std::string> branch;
  std::optional<std::string> source_sha;
};

}  // namespace kiv::cli::onboarding

namespace kiv::core::codec {
KIV_RECORD(cli::onboarding::IntakeReviewArgs);
KIV_RECORD(cli::onboarding::IntakeInspectArgs);
}  // namespace kiv::core::codec

namespace kiv::cli::onboarding {

namespace onboarding_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;

inline constexpr std::string_view kNeedsAccept[] = {"accept"};
inline constexpr std::string_view kConflictsManifest[] = {"manifest"};
inline constexpr std::string_view kConflictsManifestAndDraft[] = {"manifest", "from-draft"};
inline constexpr std::string_view kWriteDraftConflicts[] = {"manifest", "accept", "from-draft"};
inline constexpr std::string_view kFromDraftConflicts[] = {"manifest", "goal"};

// A conflict holds both ways; the parser checks it from whichever side is written.
inline constexpr Option kInitOptions[] = {
    {.name = "manifest", .kind = ValueKind::Path, .value_name = "MANIFEST"},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "expected-preview",
     .value_name = "EXPECTED_PREVIEW",
     .help = "Accept only the source/configuration/ignore effects with this preview fingerprint",
     .needs = kNeedsAccept},
    {.name = "goal",
     .value_name = "GOAL",
     .help = "User-stated project goal; otherwise the initial work is to establish one",
     .conflicts = kConflictsManifest},
    {.name = "status-map",
     .value_name = "STATUS_MAP",
     .help = "Interpret an existing ledger status without changing it: --status-map pending=planned",
     .repeatable = true,
     .conflicts = kConflictsManifestAndDraft},
    {.name = "field-map",
     .value_name = "FIELD_MAP",
     .help = "Map a canonical work field to its original source key/column: --field-map title=task_name",
     .repeatable = true,
     .conflicts = kConflictsManifestAndDraft},
    {.name = "write-draft",
     .kind = ValueKind::Path,
     .value_name = "WRITE_DRAFT",
     .help = "Save a reviewable JSON draft without initializing the project",
     .conflicts = kWriteDraftConflicts},
    {.name = "from-draft",
     .kind = ValueKind::Path,
     .value_name = "FROM_DRAFT",
     .help = "Apply a reviewed draft whose inventory fingerprint still matches this directory",
     .conflicts = kFromDraftConflicts},
};

inline constexpr std::string_view kUnlessFromReview[] = {"from-review"};
inline constexpr std::string_view kConflictsFromReview[] = {"from-review"};
inline constexpr std::string_view kFromReviewConflicts[] = {"source", "write-draft"};
inline constexpr Option kReviewOptions[] = {
    {.name = "source",
     .kind = ValueKind::Path,
     .value_name = "SOURCE",
     .conflicts = kConflictsFromReview,
     .required_unless = kUnlessFromReview},
    {.name = "write-draft",
     .kind = ValueKind::Path,
     .value_name = "WRITE_DRAFT",
     .conflicts = kConflictsFromReview},
    {.name = "from-review",
     .kind = ValueKind::Path,
     .value_name = "FROM_REVIEW",
     .conflicts = kFromReviewConflicts},
};
inline constexpr Option kInspectOptions[] = {
    {.name = "branch", .value_name = "BRANCH"},
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
};
inline constexpr Command kIntakeSubcommands[] = {
    {.name = "review",
     .about = "Scan a file for Agent review, or archive an explicit byte-bound decision",
     .options = kReviewOptions},
    {.name = "inspect",
     .about = "Refresh projections and return ordered organization actions; never edits source files",
     .options = kInspectOptions},
};
}  // namespace onboarding_grammar

inline constexpr core::args::Command kInitCommand{
    .name = "init",
    .about = "Preview source authority mapping; --accept initializes using the reviewed mapping",
    .options = onboarding_grammar::kInitOptions,
};
inline constexpr core::args::Command kIntakeCommand{
    .name = "intake",
    .about = "Diagnose project organization and recheck readiness after source edits",
    .subcommands = onboarding_grammar::kIntakeSubcommands,
    .subcommand_required = true,
};

}  // namespace kiv::cli::onboarding

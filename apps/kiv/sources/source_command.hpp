// `kiv source`: list, scan or index the project's registered sources, read one
// of them or its history, page source change receipts, configure the source
// mapping and relocate a file source. Its grammar and the runners of its
// operations; the records its lines are read into stand in source_args.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "kiv/common/read_windows.hpp"
#include "kiv/sources/source_args.hpp"

namespace kiv::cli::inline sources {

namespace source_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

// The repeatable options are singular but fill the plural fields named by .member, one entry for
// each time they are given: `--include b --include a,c` fills includes with b and a,c. At least
// one --include is required, so an inventory can't run over an unstated set of files.
inline constexpr Option kInventoryOptions[] = {
    {.name = "include",
     .kind = ValueKind::Path,
     .value_name = "INCLUDES",
     .required = true,
     .repeatable = true,
     .member = "includes"},
    {.name = "exclude-glob", .value_name = "EXCLUDE_GLOBS", .repeatable = true, .member = "exclude_globs"},
    {.name = "baseline", .kind = ValueKind::Path, .value_name = "BASELINE"},
};

// Option names without their dashes. Relocate and configure share this list, so a change here
// alters both.
inline constexpr std::string_view kNeedsAccept[] = {"accept"};
// Without --accept the line asks for a preview. --expected-preview is refused unless --accept is
// there too, while --accept alone passes the grammar.
inline constexpr Option kRelocateOptions[] = {
    {.name = "source", .kind = ValueKind::Ulid, .value_name = "SOURCE", .required = true},
    {.name = "to",
     .kind = ValueKind::Path,
     .value_name = "TO",
     .help = "Existing destination file inside this project, with unchanged contents",
     .required = true},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW", .needs = kNeedsAccept},
};

// Shared by relocate-status and relocate-recover: both take one fingerprint and refuse a line
// without it.
inline constexpr Positional kFingerprint[] = {
    {.name = "fingerprint", .value_name = "FINGERPRINT", .required = true}};
// Separate from kFingerprint because the name picks the record field: with no .member given,
// preview-fingerprint fills preview_fingerprint.
inline constexpr Positional kPreviewFingerprint[] = {
    {.name = "preview-fingerprint", .value_name = "PREVIEW_FINGERPRINT", .required = true}};

inline constexpr std::string_view kNeedsThroughRevision[] = {"through-revision"};
// When more is left, a page prints next_cursor beside its through_revision; the next line passes
// both back, so that the pages share one upper bound even if new events are recorded in between.
inline constexpr Option kChangesOptions[] = {
    read_window_grammar::kAfterRevision,
    read_window_grammar::kThroughRevision,
    {.name = "cursor",
     .value_name = "CURSOR",
     .help = "Existing event next_cursor JSON; repeat the returned through_revision",
     .needs = kNeedsThroughRevision,
     .conflicts = read_window_grammar::kConflictsAfterRevision},
    read_window_grammar::kHistoryLimit,
};

// The same preview and accept pair as relocate, over a whole manifest instead of one source.
inline constexpr Option kConfigureOptions[] = {
    {.name = "manifest", .kind = ValueKind::Path, .value_name = "MANIFEST", .required = true},
    {.name = "accept", .kind = ValueKind::Flag},
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW", .needs = kNeedsAccept},
};

// Left out, force reads as false.
inline constexpr Option kReindexOptions[] = {{.name = "force", .kind = ValueKind::Flag}};

// One table serves both sides: kSourceCommand takes it as its grammar, and read_source_command
// uses it to choose the record. Each entry has a row in kSourceRunners, so a new subcommand needs
// a change there as well. `list` and `scan` have no options or positionals.
inline constexpr Command kSubcommands[] = {
    {.name = "inventory",
     .about = "Read-only project file inventory for host freshness guards; no KIV database is opened",
     .options = kInventoryOptions},
    {.name = "relocate",
     .about = "Preview or accept a single file-source binding relocation; content must be unchanged",
     .options = kRelocateOptions},
    {.name = "relocate-status",
     .about = "Inspect a relocation receipt and current source/configuration bindings without refreshing",
     .positionals = kFingerprint},
    {.name = "relocate-recover",
     .about = "Resume a reviewed interrupted relocation after validating its saved before/after state",
     .positionals = kFingerprint},
    {.name = "changes",
     .about = "Read source lifecycle/change receipts in an immutable event window without refreshing files",
     .options = kChangesOptions},
    {.name = "configure",
     .about = "Preview or apply an exact replacement source mapping while preserving project identity",
     .options = kConfigureOptions},
    {.name = "configure-status",
     .about = "Inspect a configuration receipt without applying or reindexing anything",
     .positionals = kPreviewFingerprint},
    {.name = "show",
     .about = "Read one registered source by ID, unambiguous domain or exact locator",
     .options = read_window_grammar::kSourceReadOptions,
     .positionals = read_window_grammar::kReference},
    {.name = "history",
     .about = "Read source lifecycle/change summaries, including retired source IDs",
     .options = read_window_grammar::kHistoryWindowOptions,
     .positionals = read_window_grammar::kReference},
    {.name = "list",
     .about = "Read registered sources and their last observed freshness without changing the database"},
    {.name = "scan",
     .about = "Refresh source availability and report pending changes without parsing new facts"},
    {.name = "reindex",
     .about = "Reconcile source content and parsing configuration with the projection database",
     .options = kReindexOptions},
};
}  // namespace source_grammar

// A bare `kiv source` is refused, as no subcommand serves as a default.
inline constexpr core::args::Command kSourceCommand{
    .name = "source",
    .about = "List, scan or index authoritative project sources",
    .subcommands = source_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> source_runners();

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on

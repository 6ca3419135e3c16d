// `kiv artifact`, `kiv decision` and `kiv evidence`: register and read the
// records that back up work. Every write names the project revision it
// expects; every read of content carries a byte limit with a fixed default.
// Their grammar and the runners of their operations; the records their lines
// are read into stand in record_args.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/args/command_table.hpp"
#include "kiv/frame/record_fields.hpp"
#include "kiv/record/record_args.hpp"

namespace kiv::cli::inline record {

namespace record_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

// Shared by artifact add and evidence add. Being required, it keeps either write from being
// requested without the revision the caller believes is current.
inline constexpr Option kExpectedRevision{.name = "expected-revision",
                                          .kind = ValueKind::Unsigned,
                                          .value_name = "EXPECTED_REVISION",
                                          .required = true};
// Shared by artifact cat, decision show and evidence show. The default is made from the same
// constant as the initialisers of the Cat and DecisionShowArgs records, so grammar and records
// cannot drift apart.
inline constexpr Option kReadLimit{.name = "max-bytes",
                                   .kind = ValueKind::Unsigned,
                                   .value_name = "MAX_BYTES",
                                   .default_value = core::args::decimal<kDefaultReadBytes>};

inline constexpr Positional kArtifactPath[] = {
    {.name = "path", .value_name = "PATH", .kind = ValueKind::Path, .required = true}};
// For commands that take nothing but a ULID, artifact show and cat.
inline constexpr Positional kUlidId[] = {
    {.name = "id", .value_name = "ID", .kind = ValueKind::Ulid, .required = true}};
// No kind is set, because decisions and evidence are also found by external key: an id such as E-1
// must get through to the handler.
inline constexpr Positional kTextId[] = {{.name = "id", .value_name = "ID", .required = true}};

// The limit is spelled out instead of reusing kReadLimit, since an import has a larger default:
// 67108864 bytes, which is 64 MiB, against 65536 for reads.
inline constexpr Option kArtifactAddOptions[] = {
    {.name = "type", .value_name = "ARTIFACT_TYPE", .required = true},
    {.name = "mime", .value_name = "MIME", .required = true},
    {.name = "source-event", .kind = ValueKind::Ulid, .value_name = "SOURCE_EVENT", .required = true},
    {.name = "max-bytes",
     .kind = ValueKind::Unsigned,
     .value_name = "MAX_BYTES",
     .default_value = core::args::decimal<kDefaultArtifactBytes>},
    kExpectedRevision,
};
inline constexpr Option kArtifactCatOptions[] = {kReadLimit};
// Show has no limit option because it returns metadata and no content. The option and positional
// names here must fit the layouts of the artifact records, for example type for artifact_type.
inline constexpr Command kArtifactSubcommands[] = {
    {.name = "add",
     .about = "Copy a file to managed storage with its SHA256 and originating event",
     .options = kArtifactAddOptions,
     .positionals = kArtifactPath},
    {.name = "show", .about = "Read metadata only; never opens the artifact body", .positionals = kUlidId},
    {.name = "cat",
     .about = "Read explicitly within a byte limit. Plain output is raw bytes; JSON requires UTF-8",
     .options = kArtifactCatOptions,
     .positionals = kUlidId},
};

// Without --full the handler prints a screened excerpt and does not apply max-bytes; the limit
// counts only for the full record.
inline constexpr Option kDecisionShowOptions[] = {{.name = "full", .kind = ValueKind::Flag}, kReadLimit};
inline constexpr Command kDecisionSubcommands[] = {
    {.name = "show",
     .about = "Default: summary and source reference. --full includes the decision and rationale",
     .options = kDecisionShowOptions,
     .positionals = kTextId},
};

// The long text below opens with the same sentence, so a change to one belongs in both.
inline constexpr std::string_view kEvidenceAddAbout =
    "Register a JSON EvidenceDraft. Command and verification fields are assertions, never executed";
// Names the same twelve fields as kDraftFields in record_handlers.cpp, which refuses other names
// in an object, apart from the work and branch members it converts first. A new draft field needs
// an entry in both. The adjacent literals join into one string, so the only line breaks in the
// help are the written \n\n.
inline constexpr std::string_view kEvidenceAddLongAbout =
    "Register a JSON EvidenceDraft. Command and verification fields are assertions, never executed.\n\n"
    "The `--input` JSON object fields: - `work_item_key` \u2014 external key of the work item to bind. - "
    "`external_key` \u2014 this evidence's own key. **Required**. - `evidence_type`, `summary`, `locator` "
    "(path of "
    "the report file) \u2014 **required**; `level` (e.g. `locally_verified`). - `sha256`, `source_sha` "
    "\u2014 full "
    "lowercase hex of the report/ledger. - `command`, `scope` (non-empty string array) + `verified_at` "
    "(epoch "
    "milliseconds). `command` is an assertion, never executed. - `branch_id` \u2014 internal id; explicit "
    "`null` = "
    "main branch, omitted = current branch. Receipt returns `evidence` (stored record incl. `id`), "
    "`event_id` and "
    "`validation_basis=caller_supplied_bindings`.";
// The option carries only the file's path. The handler resolves a relative one against the project
// root, not the working directory.
inline constexpr Option kEvidenceAddOptions[] = {
    {.name = "input",
     .kind = ValueKind::Path,
     .value_name = "INPUT",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
    kExpectedRevision,
};
// A source-sha left out stays unset in the record. Its form is not settled by the grammar:
// run_evidence_show checks it before it opens the project.
inline constexpr Option kEvidenceShowOptions[] = {
    {.name = "source-sha", .value_name = "SOURCE_SHA"},
    {.name = "content", .kind = ValueKind::Flag},
    kReadLimit,
};
inline constexpr Command kEvidenceSubcommands[] = {
    {.name = "add",
     .about = kEvidenceAddAbout,
     .long_about = kEvidenceAddLongAbout,
     .options = kEvidenceAddOptions},
    {.name = "show",
     .about = "Show metadata by external key or internal ID. Report content is opt-in",
     .options = kEvidenceShowOptions,
     .positionals = kTextId},
};
}  // namespace record_grammar

// With a subcommand required, a bare artifact line is a usage error; the runner table has rows
// only for the subcommands.
inline constexpr core::args::Command kArtifactCommand{
    .name = "artifact",
    .about = "Import, inspect or explicitly read a registered artifact",
    .subcommands = record_grammar::kArtifactSubcommands,
    .subcommand_required = true,
};
inline constexpr core::args::Command kDecisionCommand{
    .name = "decision",
    .about = "Inspect a specific authoritative decision",
    .subcommands = record_grammar::kDecisionSubcommands,
    .subcommand_required = true,
};
inline constexpr core::args::Command kEvidenceCommand{
    .name = "evidence",
    .about = "Add evidence records or inspect a specific record and its report reference",
    .subcommands = record_grammar::kEvidenceSubcommands,
    .subcommand_required = true,
};

// The runners of the artifact and evidence trees' operations.
std::span<const OperationRunner> artifact_runners();
// The runners of the decision tree's operations.
std::span<const OperationRunner> decision_runners();
// Evidence has its own table; artifact_runners returns the artifact rows alone.
std::span<const OperationRunner> evidence_runners();

// clang-format off
}  // namespace kiv::cli::record
// clang-format on

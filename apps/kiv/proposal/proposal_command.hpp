// `kiv proposal`: creating, listing, showing and reviewing source-bound
// mutation proposals. The grammar and the runners of its operations; the
// records the lines are read into are in proposal_args.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "kiv/common/option_values.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/proposal/proposal_args.hpp"

namespace kiv::cli::inline proposal {

namespace proposal_grammar {
using core::args::Command;
using core::args::Option;
using core::args::Positional;
using core::args::ValueKind;

// One-element lists with which the two patch options name each other, in the form the conflict and
// requirement fields take.
inline constexpr std::string_view kPatch[] = {"patch"};
inline constexpr std::string_view kPatchFile[] = {"patch-file"};

// `patch` and `patch-file` are each required unless the other is given, and they conflict, so an
// accepted line has exactly one: neither is refused as a missing option, both as a conflict. The
// conflict is declared on `patch` alone. The create handler relies on this, since it dereferences
// `patch` whenever `patch_file` is absent. The 64 KiB in the help text repeats the handler's byte
// limit, so the two change together.
inline constexpr Option kCreateOptions[] = {
    {.name = "kind",
     .kind = ValueKind::Word,
     .value_name = "KIND",
     .words = kEntityKindWords,
     .required = true},
    {.name = "target", .value_name = "TARGET", .required = true},
    {.name = "intent", .value_name = "INTENT", .required = true},
    {.name = "patch",
     .value_name = "PATCH",
     .help = "JSON object of proposed field replacements, e.g. {\"next_action\":\"Review the report\"}",
     .conflicts = kPatchFile,
     .required_unless = kPatchFile},
    {.name = "patch-file",
     .kind = ValueKind::Path,
     .value_name = "PATCH_FILE",
     .help = "Read proposed field replacements from a JSON file, capped at 64 KiB",
     .required_unless = kPatch},
    {.name = "session", .kind = ValueKind::Ulid, .value_name = "SESSION"},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// `status` has no default: leaving it out gives an absent optional, which lists proposals of every
// status. The default of `limit` is made from the constant that also initializes the record's
// member, so a bare `list` means 20 in both places.
inline constexpr Option kListOptions[] = {
    {.name = "status", .kind = ValueKind::Word, .value_name = "STATUS", .words = kProposalStatusWords},
    {.name = "limit",
     .kind = ValueKind::Unsigned,
     .value_name = "LIMIT",
     .default_value = core::args::decimal<kDefaultProposalLimit>},
};

// Shared by `show` and the five review steps. The ULID kind refuses text such as `P1` while the
// line is parsed, before a project is opened.
inline constexpr Positional kId[] = {
    {.name = "id", .value_name = "ID", .kind = ValueKind::Ulid, .required = true}};
// Without the flag the record's `full` stays false, and `show` prints the view that leaves out the
// proposed values.
inline constexpr Option kShowOptions[] = {{.name = "full", .kind = ValueKind::Flag}};

// The one fragment of the five review steps.
inline constexpr Option kReviewOptions[] = {
    {.name = "actor",
     .value_name = "ACTOR",
     .help = "Caller-reported reviewer identity; this is not an authentication or independent-review proof",
     .required = true},
    {.name = "reason", .value_name = "REASON", .required = true},
    {.name = "expected-revision",
     .kind = ValueKind::Unsigned,
     .value_name = "EXPECTED_REVISION",
     .required = true},
};

// Makes the row of one review step, so that the steps can differ in name and help text but not in
// options or id. A new option for one step alone would need a row of its own.
constexpr Command review_step(std::string_view name, std::string_view about) {
  return Command{.name = name, .about = about, .options = kReviewOptions, .positionals = kId};
}

// In help order.
inline constexpr Command kSubcommands[] = {
    {.name = "create",
     .about = "Verify current source bytes and bind one immutable draft to an exact indexed target",
     .options = kCreateOptions},
    {.name = "list",
     .about = "Read retained proposal summaries without refreshing or requiring source files",
     .options = kListOptions},
    {.name = "show",
     .about = "Inspect the immutable binding; --full includes all proposed field values",
     .options = kShowOptions,
     .positionals = kId},
    review_step("submit", "Recheck the bound source and submit a draft for review"),
    review_step("approve", "Recheck the bound source and approve a ready proposal"),
    review_step("reject", "Reject an open proposal, including when its source is unavailable"),
    review_step("apply",
                "Apply an approved exact YAML mutation; unsupported targets return proposal_required"),
    review_step("recover", "Recover an interrupted apply using its durable journal and source fingerprints"),
};
}  // namespace proposal_grammar

// With a subcommand required, a bare `kiv proposal` is answered with help instead of being run.
// The name is also the one under which the runner table is checked.
inline constexpr core::args::Command kProposalCommand{
    .name = "proposal",
    .about = "Create, inspect and review source-bound mutation proposals",
    .subcommands = proposal_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> proposal_runners();

// clang-format off
}  // namespace kiv::cli::proposal
// clang-format on

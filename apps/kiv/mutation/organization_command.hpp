// `kiv organization`: show, preview, change (exactly as reviewed), and read or
// recover a retained change of the explicitly mapped project phase, scope and focus.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"

namespace kiv::cli::inline mutation {

namespace organization_grammar {
using core::args::Command;
using core::args::Option;
using core::args::ValueKind;
using namespace request_grammar;

// Both options are required: the source alone is not enough, because the annotations are read
// through the mapping file named here.
inline constexpr Option kShowOptions[] = {
    {.name = "source", .kind = ValueKind::Ulid, .value_name = "SOURCE", .required = true},
    {.name = "mapping",
     .kind = ValueKind::Path,
     .value_name = "MAPPING",
     .help = "Examples: docs/INPUTS.md",
     .required = true},
};
inline constexpr Option kPreviewOptions[] = {kRequiredInput};
// Preview takes the request file alone; change also demands the preview it was reviewed against
// and the expected revision, so leaving out any of the three is refused. There is no accept flag
// as in document change: the separate subcommand is what makes it write.
inline constexpr Option kChangeOptions[] = {
    kRequiredInput,
    {.name = "expected-preview", .value_name = "EXPECTED_PREVIEW", .required = true},
    kRequiredExpectedRevision,
};
// Each subcommand here has its row in the runner table of the organization operations, so add or
// remove the two together. Status and recover take their options from the shared request grammar,
// because their runners are shared templates that read the key, and for recover the expected
// revision, from the parsed arguments.
inline constexpr Command kSubcommands[] = {
    {.name = "show",
     .about = "Read source annotations through an explicit JSON mapping file",
     .options = kShowOptions},
    {.name = "preview",
     .about = "Preview exact changes to explicitly mapped project metadata",
     .options = kPreviewOptions},
    {.name = "change",
     .about = "Apply the reviewed metadata edit without changing entity lifecycle or contracts",
     .options = kChangeOptions},
    {.name = "status",
     .about = "Read a retained request's outcome without applying it again",
     .options = kStatusOptions},
    {.name = "recover",
     .about = "Recover an interrupted request only from its matching before/after bytes",
     .options = kRecoverOptions},
};
}  // namespace organization_grammar

// A subcommand is required because the runner table has no row for the bare command.
inline constexpr core::args::Command kOrganizationCommand{
    .name = "organization",
    .about = "Maintain explicitly mapped project phase, scope and focus",
    .subcommands = organization_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> organization_runners();

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on

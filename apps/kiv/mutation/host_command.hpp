// `kiv host`: one explicit host edit with a durable request identity and its
// provenance: preview it, save it, read the saved request, recover it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"

namespace kiv::cli::inline mutation {

namespace host_grammar {
using core::args::Command;
using core::args::Option;
using namespace request_grammar;

inline constexpr Option kPreviewOptions[] = {kRequiredInput};
inline constexpr Option kSaveOptions[] = {kRequiredInput, kRequiredExpectedRevision, kExpectedPreview};
inline constexpr Command kSubcommands[] = {
    {.name = "preview",
     .about = "Preview exactly the edit and provenance that the host will apply",
     .options = kPreviewOptions},
    {.name = "save",
     .about = "One human Save, or one AI application bound to a previously reviewed preview",
     .options = kSaveOptions},
    {.name = "status",
     .about = "Read the saved request and its underlying proposal/document outcome",
     .options = kStatusOptions},
    {.name = "recover",
     .about = "Explicitly resume a recorded host action without repeating a completed write",
     .options = kRecoverOptions},
};
}  // namespace host_grammar

inline constexpr core::args::Command kHostCommand{
    .name = "host",
    .about = "Save explicit host edits with durable request identity and provenance",
    .subcommands = host_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> host_runners();

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on

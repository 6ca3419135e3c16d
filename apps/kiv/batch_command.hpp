// `kiv batch`: preview and apply a bounded batch of source edits through the
// reviewed-preview protocol, read a retained outcome, recover an interrupted batch.
#pragma once

#include "core/args/command_table.hpp"
#include "kiv/request_args.hpp"

namespace kiv::cli {

using BatchCommand = RequestCommand;

namespace batch_grammar {
using core::args::Command;
using core::args::Option;
using namespace request_grammar;

inline constexpr Option kChangeOptions[] = {
    change_input("Versioned batch edit or new draft, including a stable request key"),
    kAccept,
    kExpectedPreview,
    kExpectedRevision,
};
inline constexpr Command kSubcommands[] = {
    {.name = "change",
     .about = "Preview a source-bound change; accept exactly the returned preview to write it",
     .options = kChangeOptions},
    {.name = "status",
     .about = "Read a retained request outcome without indexing or writing",
     .options = kStatusOptions},
    {.name = "recover",
     .about = "Explicitly recover one interrupted batch change at the current revision",
     .options = kRecoverOptions},
};
}  // namespace batch_grammar

inline constexpr core::args::Command kBatchCommand{
    .name = "batch",
    .about = "Preview and apply a bounded batch of source edits",
    .subcommands = batch_grammar::kSubcommands,
    .subcommand_required = true,
};

}  // namespace kiv::cli

// `kiv document`: preview or accept a versioned edit of a registered Markdown
// document (or a new source-backed draft), read a retained request outcome,
// recover an interrupted change.
#pragma once

#include "core/args/command_table.hpp"
#include "kiv/request_args.hpp"

namespace kiv::cli {

using DocumentCommand = RequestCommand;

namespace document_grammar {
using core::args::Command;
using core::args::Option;
using namespace request_grammar;

inline constexpr Option kChangeOptions[] = {
    change_input("Versioned document edit or new draft, including a stable request key"),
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
     .about = "Explicitly recover one interrupted document change at the current revision",
     .options = kRecoverOptions},
};
}  // namespace document_grammar

inline constexpr core::args::Command kDocumentCommand{
    .name = "document",
    .about = "Edit registered Markdown documents or create source-backed drafts",
    .subcommands = document_grammar::kSubcommands,
    .subcommand_required = true,
};

}  // namespace kiv::cli

// `kiv document`: preview or accept a versioned edit of a registered Markdown
// document (or a new source-backed draft), read a retained request outcome,
// recover an interrupted change.
#pragma once

#include <span>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"

namespace kiv::cli::inline mutation {

namespace document_grammar {
struct Texts {
  static constexpr std::string_view kInputHelp =
      "Versioned document edit or new draft, including a stable request key (examples: docs/INPUTS.md)";
  static constexpr std::string_view kRecoverAbout =
      "Explicitly recover one interrupted document change at the current revision";
};
inline constexpr auto& kSubcommands = request_grammar::RequestSubcommands<Texts>::kList;
}  // namespace document_grammar

inline constexpr core::args::Command kDocumentCommand{
    .name = "document",
    .about = "Edit registered Markdown documents or create source-backed drafts",
    .subcommands = document_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> document_runners();

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on

// `kiv batch`: preview and apply a bounded batch of source edits through the
// reviewed-preview protocol, read a retained outcome, recover an interrupted batch.
#pragma once

#include <span>

#include "core/args/command_table.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/mutation/request_args.hpp"

namespace kiv::cli::inline mutation {

namespace batch_grammar {
struct Texts {
  static constexpr std::string_view kInputHelp =
      "Versioned batch edit or new draft, including a stable request key (examples: docs/INPUTS.md)";
  static constexpr std::string_view kRecoverAbout =
      "Explicitly recover one interrupted batch change at the current revision";
};
inline constexpr auto& kSubcommands = request_grammar::RequestSubcommands<Texts>::kList;
}  // namespace batch_grammar

inline constexpr core::args::Command kBatchCommand{
    .name = "batch",
    .about = "Preview and apply a bounded batch of source edits",
    .subcommands = batch_grammar::kSubcommands,
    .subcommand_required = true,
};

// The runners of the tree's operations.
std::span<const OperationRunner> batch_runners();

// clang-format off
}  // namespace kiv::cli::mutation
// clang-format on

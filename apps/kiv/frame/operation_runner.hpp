// The runners of the operations whose request record the shared operation
// table names (`InputOf`): for these the table, not the runner, says which
// record the command line reads, the one the tool reads too.
#pragma once

#include "core/args/matches.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::cli::frame {

// `run_operation<Operation::Status, run_status>`: the table's record for
// `Op`, read from the parse results, then its handler.
template <runtime::operations::Operation Op,
          core::Status (*Run)(Frame&, const runtime::operations::InputOf<Op>&)>
CommandOutcome run_operation(const GlobalOptions& globals, const core::args::Matches& matches) {
  return run_operation<runtime::operations::InputOf<Op>, Run>(globals, matches);
}

// The same for a subcommand of a command tree.
template <runtime::operations::Operation Op,
          core::Status (*Run)(Frame&, const runtime::operations::InputOf<Op>&)>
CommandOutcome run_suboperation(const GlobalOptions& globals, const core::args::Matches& parent,
                                const core::args::Matches& chosen) {
  return run_suboperation<runtime::operations::InputOf<Op>, Run>(globals, parent, chosen);
}

}  // namespace kiv::cli::frame

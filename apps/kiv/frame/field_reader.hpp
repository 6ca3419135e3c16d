// Choosing the subcommand whose record a command tree reads, and making that
// record one alternative of the tree's variant. The records themselves are
// read by the one generic reader (`read_args` in dispatch.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "core/args/parser.hpp"

namespace kiv::cli::inline frame {

// The subcommand chosen below `parent`: its index in `subcommands` (the
// parent's table, to which a tree keeps its readers parallel) and its parse
// results. A usage error when the parse results name none, or one the table
// does not hold.
struct ChosenSubcommand {
  size_t index = 0;
  const core::args::Matches* matches = nullptr;
};
std::expected<ChosenSubcommand, core::args::ParseError> chosen_subcommand(
    const core::args::Matches& parent, std::span<const core::args::Command> subcommands);

// A record reader whose record becomes one alternative of `Variant`.
template <class Variant, auto Read>
std::expected<Variant, core::args::ParseError> read_into(const core::args::Matches& matches) {
  auto record = Read(matches);
  if (!record) return std::unexpected(std::move(record).error());
  return Variant(std::move(*record));
}

}  // namespace kiv::cli::inline frame

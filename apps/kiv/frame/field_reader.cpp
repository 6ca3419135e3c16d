/*
 * Finds by name which row of a command table was chosen, so that `read_chosen` can call the reader
 * at the same index.
 */
#include "kiv/frame/field_reader.hpp"

#include <fmt/format.h>

#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::frame {

std::expected<ChosenSubcommand, core::args::ParseError> chosen_subcommand(
    const core::args::Matches& parent, std::span<const core::args::Command> subcommands) {
  const core::args::Matches* chosen = parent.subcommand();
  if (chosen == nullptr)
    return std::unexpected(reader_error("a subcommand is required but one was not provided"));
  const std::string_view name = chosen->command().name;
  for (size_t i = 0; i < subcommands.size(); ++i) {
    // The index is bounded by `subcommands` alone, so a parallel reader table needs an entry for
    // every row.
    if (subcommands[i].name == name) return ChosenSubcommand{i, chosen};
  }
  return std::unexpected(reader_error(fmt::format("the subcommand '{}' wasn't recognized", name)));
}

}  // namespace kiv::cli::frame

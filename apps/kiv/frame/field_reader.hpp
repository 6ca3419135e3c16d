// Choosing the subcommand whose record a command tree reads, and making that
// record the tree's command: one alternative of its variant, or the record
// beside the subcommand's name. The records themselves are
// read by the one generic reader (`read_args` in dispatch.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/args/command_table.hpp"
#include "core/args/matches.hpp"
#include "core/args/parser.hpp"
#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::frame {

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

// The record of the subcommand chosen below `parent`, read by the reader at
// its index in `readers`, a table parallel to `subcommands`.
template <class Command, size_t N>
std::expected<Command, core::args::ParseError> read_chosen(
    const core::args::Matches& parent, std::span<const core::args::Command> subcommands,
    std::expected<Command, core::args::ParseError> (*const (&readers)[N])(const core::args::Matches&)) {
  auto chosen = chosen_subcommand(parent, subcommands);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  return readers[chosen->index](*chosen->matches);
}

// A record reader whose record becomes one alternative of `Variant`.
template <class Variant, auto Read>
std::expected<Variant, core::args::ParseError> read_into(const core::args::Matches& matches) {
  auto record = Read(matches);
  if (!record) return std::unexpected(std::move(record).error());
  return Variant(std::move(*record));
}

// The readers of each alternative of `Variant`, in its order, each by
// `read_args`.
template <class Variant, class = std::make_index_sequence<std::variant_size_v<Variant>>>
struct AlternativeReaders;
template <class Variant, size_t... I>
struct AlternativeReaders<Variant, std::index_sequence<I...>> {
  static constexpr std::expected<Variant, core::args::ParseError> (*const kList[])(
      const core::args::Matches&) = {
      read_into<Variant, read_args<std::variant_alternative_t<I, Variant>>>...};
};

// The record of the subcommand chosen below `parent`, for a tree whose variant
// lists one record per subcommand of `Subcommands`, in their order.
template <class Variant, const auto& Subcommands>
std::expected<Variant, core::args::ParseError> read_alternative(const core::args::Matches& parent) {
  static_assert(std::size(Subcommands) == std::variant_size_v<Variant>, "one record per subcommand");
  return read_chosen(parent, Subcommands, AlternativeReaders<Variant>::kList);
}

// The reader of a subcommand of a tree whose command names the subcommand
// beside its record (`{subcommand, args}`), where several subcommands share
// one record.
template <class Command, auto Subcommand, class Record>
std::expected<Command, core::args::ParseError> read_tagged(const core::args::Matches& matches) {
  auto record = read_args<Record>(matches);
  if (!record) return std::unexpected(std::move(record).error());
  return Command{Subcommand, typename Command::Args(std::move(*record))};
}

}  // namespace kiv::cli::frame

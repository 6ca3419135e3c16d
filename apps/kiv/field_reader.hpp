// Reading one command's parse results into its record, field by field. The
// parser has already checked every value against its kind and supplied the
// defaults; what remains is taking the values out and reporting a required
// field without a value, which only a table that does not match its reader
// can cause. The first such field is the one reported.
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

namespace kiv::cli {

class FieldReader {
 public:
  explicit FieldReader(const core::args::Matches& matches) : matches_(matches) {}

  // `name` is the option's long name or the positional's field; a missing
  // required value is reported under `field`, by default the name with "_"
  // for "-".
  std::string text(std::string_view name, std::string_view field = {});
  uint64_t number(std::string_view name, std::string_view field = {});
  int64_t integer(std::string_view name, std::string_view field = {});

  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<uint64_t> optional_number(std::string_view name) const;
  std::optional<int64_t> optional_integer(std::string_view name) const;
  bool flag(std::string_view name) const { return matches_.flag(name); }
  // Every value in command-line order; empty when the option was not written.
  std::vector<std::string> list(std::string_view name) const { return matches_.texts(name); }
  // Absent when the option was not written, so that a caller can tell "not given" from a list.
  std::optional<std::vector<std::string>> optional_list(std::string_view name) const;

  // The record, or the usage error of the first required field without a value.
  template <class Record>
  std::expected<Record, core::args::ParseError> finish(Record record) {
    if (missing_) return std::unexpected(std::move(*missing_));
    return record;
  }

 private:
  void note_missing(std::string_view name, std::string_view field);

  const core::args::Matches& matches_;
  std::optional<core::args::ParseError> missing_;
};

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

}  // namespace kiv::cli

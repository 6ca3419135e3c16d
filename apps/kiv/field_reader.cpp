#include "kiv/field_reader.hpp"

#include <fmt/format.h>

#include "kiv/dispatch.hpp"

namespace kiv::cli {

void FieldReader::note_missing(std::string_view name, std::string_view field) {
  if (missing_) return;
  // Dashes are replaced in an explicit `field` too: "dry-run" is reported as "dry_run" either way.
  std::string id(field.empty() ? name : field);
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  missing_ = missing_field(id);
}

std::string FieldReader::text(std::string_view name, std::string_view field) {
  auto value = matches_.text(name);
  if (!value) {
    note_missing(name, field);
    return {};
  }
  return std::string(*value);
}

uint64_t FieldReader::number(std::string_view name, std::string_view field) {
  auto value = matches_.number(name);
  if (!value) note_missing(name, field);
  return value.value_or(0);
}

int64_t FieldReader::integer(std::string_view name, std::string_view field) {
  auto value = matches_.integer(name);
  if (!value) note_missing(name, field);
  return value.value_or(0);
}

std::optional<std::string> FieldReader::optional_text(std::string_view name) const {
  auto value = matches_.text(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<uint64_t> FieldReader::optional_number(std::string_view name) const {
  return matches_.number(name);
}

std::optional<int64_t> FieldReader::optional_integer(std::string_view name) const {
  return matches_.integer(name);
}

std::optional<std::vector<std::string>> FieldReader::optional_list(std::string_view name) const {
  if (!matches_.written(name)) return std::nullopt;
  return matches_.texts(name);
}

std::expected<ChosenSubcommand, core::args::ParseError> chosen_subcommand(
    const core::args::Matches& parent, std::span<const core::args::Command> subcommands) {
  const core::args::Matches* chosen = parent.subcommand();
  if (chosen == nullptr)
    return std::unexpected(reader_error("a subcommand is required but one was not provided"));
  const std::string_view name = chosen->command().name;
  for (size_t i = 0; i < subcommands.size(); ++i) {
    // The first row of that name wins. The result borrows the pointer `parent` gave and owns
    // nothing.
    if (subcommands[i].name == name) return ChosenSubcommand{i, chosen};
  }
  // Reached for an empty table as well.
  return std::unexpected(reader_error(fmt::format("the subcommand '{}' wasn't recognized", name)));
}

}  // namespace kiv::cli

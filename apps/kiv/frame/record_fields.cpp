#include "kiv/frame/record_fields.hpp"

#include <fmt/format.h>

#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::frame {

core::args::ParseError missing_subcommand() {
  return reader_error("a subcommand is required but one was not provided");
}

core::args::ParseError unknown_subcommand(std::string_view name) {
  return reader_error(fmt::format("the subcommand '{}' wasn't recognized", name));
}

ReadResult<const core::args::Matches*> chosen_subcommand(const core::args::Matches& command) {
  const core::args::Matches* sub = command.subcommand();
  if (sub == nullptr) return std::unexpected(missing_subcommand());
  return sub;
}

std::optional<std::string> optional_text(const core::args::Matches& m, std::string_view name) {
  auto value = m.text(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<uint64_t> optional_number(const core::args::Matches& m, std::string_view name) {
  return m.number(name);
}

ReadResult<std::string> required_text(const core::args::Matches& m, std::string_view name,
                                      std::string_view field) {
  auto value = m.text(name);
  if (!value) return std::unexpected(missing_field(field));
  return std::string(*value);
}

ReadResult<uint64_t> required_number(const core::args::Matches& m, std::string_view name,
                                     std::string_view field) {
  auto value = m.number(name);
  if (!value) return std::unexpected(missing_field(field));
  return *value;
}

}  // namespace kiv::cli::frame

/*
 * Bridges parse results and record fields: the optional readers pass absence through, while the
 * required readers turn it into a ParseError naming the record's field.
 */
#include "kiv/frame/record_fields.hpp"

#include "kiv/frame/dispatch.hpp"

namespace kiv::cli::frame {

std::optional<std::string> optional_text(const core::args::Matches& m, std::string_view name) {
  auto value = m.text(name);
  if (!value) return std::nullopt;
  // Builds an owned string, so the field does not depend on the text the parse results hold.
  return std::string(*value);
}

std::optional<uint64_t> optional_number(const core::args::Matches& m, std::string_view name) {
  return m.number(name);
}

ReadResult<std::string> required_text(const core::args::Matches& m, std::string_view name,
                                      std::string_view field) {
  auto value = m.text(name);
  // The lookup uses `name`, but the error carries `field`, so the two may differ.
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

/*
 * Builds the error for a text that names no enumeration value, and decodes a JSON text column into
 * a list of strings, failing at the first element that is not a string.
 */
#include "store/sqlite/row_layout.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kiv::store::sqlite {

core::Error detail::unknown_spelling(const Statement& row, int column, std::string_view text,
                                     std::span<const std::string_view> names) {
  return row.column_error(
      column, fmt::format("unknown value \"{}\", expected one of: {}", text, fmt::join(names, ", ")));
}

core::Result<std::vector<std::string>> ColumnCodec<std::vector<std::string>, JsonText>::read(
    const Statement& row, int column) {
  KIV_TRY_ASSIGN(core::Json value, row.get_json(column));
  // An empty array passes and gives an empty list; `{}` and a bare string are refused here.
  if (!value.is_array()) return core::fail(row.column_error(column, "expected a JSON array of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return core::fail(row.column_error(column, "expected a JSON array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kiv::store::sqlite

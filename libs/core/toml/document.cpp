/*
 * Parses TOML text with toml++ and rebuilds the resulting tree, node by node, as JSON. Both stages
 * report failure by throwing: the parser on a syntax error, the recursive conversion on a float
 * without a JSON form. parse_document catches the two and turns each into its own kind of error
 * result.
 */
#include "core/toml/document.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <sstream>

namespace kiv::core::toml {
namespace {

// A float that JSON cannot hold (nan, inf): the document has no JSON form.
struct NotRepresentable {};

// Goes through the library's stream output, so the date 2024-01-02 becomes the string
// "2024-01-02".
template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Json to_json(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::table: {
      Json out = Json::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = to_json(value);
      return out;
    }
    case ::toml::node_type::array: {
      Json out = Json::array();
      for (const auto& value : *node.as_array()) out.push_back(to_json(value));
      return out;
    }
    case ::toml::node_type::string:
      return Json(node.as_string()->get());
    case ::toml::node_type::integer:
      return Json(node.as_integer()->get());
    case ::toml::node_type::floating_point: {
      const double value = node.as_floating_point()->get();
      // Throwing leaves every level of the recursion at once, so one nan deep in nested arrays
      // rejects the whole document instead of yielding a partial one.
      if (!std::isfinite(value)) throw NotRepresentable{};
      return Json(value);
    }
    case ::toml::node_type::boolean:
      return Json(node.as_boolean()->get());
    case ::toml::node_type::date:
      return Json(toml_text(node.as_date()->get()));
    case ::toml::node_type::time:
      return Json(toml_text(node.as_time()->get()));
    case ::toml::node_type::date_time:
      return Json(toml_text(node.as_date_time()->get()));
    // Leaves the switch for the null value returned below it.
    case ::toml::node_type::none:
      break;
  }
  return Json();
}

}  // namespace

Result<Json> parse_document(std::string_view text) {
  try {
    const ::toml::table document = ::toml::parse(text);
    return to_json(document);
  } catch (const NotRepresentable&) {
    return fail(Error::json("TOML float nan or inf has no JSON value"));
  } catch (const ::toml::parse_error& e) {
    return fail(
        Error::invalid_input(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                         e.source().begin.column, e.description())));
  }
}

}  // namespace kiv::core::toml

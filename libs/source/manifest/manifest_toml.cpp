/*
 * Turns a manifest record into TOML text by appending to one string, so the key order is set by
 * the code and not by a TOML tree. Section headers are written by hand, while toml++ formats each
 * value. Source options arrive as JSON and are first rebuilt as a toml++ tree by three functions
 * that call each other down the nesting. Strings are checked as UTF-8 on the way, and the first
 * failure returns an error and drops the partial text.
 */
#include "source/manifest/manifest_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <string_view>

#include "core/text.hpp"

namespace kiv::source::manifest {
namespace {

// Basic strings only: a literal or multi-line string would make the layout
// depend on what a text happens to hold.
constexpr auto kFormat = toml::format_flags::allow_unicode_strings;

core::Status check_text(std::string_view text, bool path) {
  if (core::text::is_valid_utf8(text)) return {};
  return core::fail(core::Error::invalid_input(path ? "path contains invalid UTF-8 characters"
                                                    : "manifest text contains invalid UTF-8 characters"));
}

// `path` only picks the wording of the error; the check itself is the same.
core::Result<std::string> checked(std::string_view text, bool path = false) {
  KIV_TRY(check_text(text, path));
  return std::string(text);
}

// An option value from the JSON value model: options hold no null, and their
// integers are TOML's signed ones.
core::Result<toml::table> option_table(const core::Json& object);

core::Result<toml::array> option_array(const core::Json& array, std::string_view key);

// Converts one JSON value and hands it to `insert`, so the same switch can fill a table or an
// array. `insert` runs once on success and not at all on failure, and `key` serves only error
// messages.
template <class Insert>
core::Status option_value(const core::Json& v, std::string_view key, Insert insert) {
  switch (v.type()) {
    case core::Json::value_t::string: {
      KIV_TRY_ASSIGN(std::string text, checked(v.get_ref<const std::string&>()));
      insert(std::move(text));
      return {};
    }
    case core::Json::value_t::boolean:
      insert(v.get<bool>());
      return {};
    case core::Json::value_t::number_integer:
      insert(v.get<int64_t>());
      return {};
    // Non-negative integers parsed from JSON are held as unsigned, so a plain 1 comes through
    // here. 9223372036854775807 still fits; 9223372036854775808 is refused, since the cast would
    // turn it negative.
    case core::Json::value_t::number_unsigned: {
      const auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(INT64_MAX))
        return core::fail(
            core::Error::invalid_input(fmt::format("manifest option {} exceeds TOML integers", key)));
      insert(static_cast<int64_t>(n));
      return {};
    }
    case core::Json::value_t::number_float:
      insert(v.get<double>());
      return {};
    case core::Json::value_t::array: {
      KIV_TRY_ASSIGN(toml::array a, option_array(v, key));
      insert(std::move(a));
      return {};
    }
    case core::Json::value_t::object: {
      KIV_TRY_ASSIGN(toml::table t, option_table(v));
      insert(std::move(t));
      return {};
    }
    default:
      return core::fail(core::Error::invalid_input(fmt::format("manifest option {} has no TOML value", key)));
  }
}

core::Result<toml::table> option_table(const core::Json& object) {
  toml::table out;
  // A table that is not inline would be printed under its own `[section]` header, which would
  // break the single `options = { ... }` line.
  out.is_inline(true);
  for (const auto& [name, value] : object.items()) {
    KIV_TRY_ASSIGN(std::string key, checked(name));
    // The innermost key is passed down, so a null in {"x":{"y":null}} is reported as option y.
    KIV_TRY(option_value(value, key, [&](auto&& v) { out.insert(key, std::forward<decltype(v)>(v)); }));
  }
  return out;
}

core::Result<toml::array> option_array(const core::Json& array, std::string_view key) {
  toml::array out;
  // Elements have no name of their own, so an error in one carries the key given for the array.
  for (const core::Json& value : array)
    KIV_TRY(option_value(value, key, [&](auto&& v) { out.push_back(std::forward<decltype(v)>(v)); }));
  return out;
}

// One `key = value` line, in toml++'s spelling of the value (and of the key,
// quoted when it is not bare).
template <class V>
void line(std::string& out, std::string_view key, V&& value) {
  // A toml++ table sorts its keys, so several entries in one table would come out in sorted order.
  // One entry per table leaves the order to the caller.
  toml::table one;
  one.insert(key, std::forward<V>(value));
  std::ostringstream text;
  text << toml::toml_formatter(one, kFormat);
  out += text.str();
  out += '\n';
}

}  // namespace

core::Result<std::string> manifest_to_toml(const Manifest& m) {
  const ProjectConfig& p = m.project;
  std::string out;
  // Top-level keys must come before the first table.
  if (m.sources.empty()) out += "sources = []\n\n";
  out += "[project]\n";
  KIV_TRY_ASSIGN(std::string name, checked(p.name));
  line(out, "name", std::move(name));
  if (p.external_key) {
    KIV_TRY_ASSIGN(std::string key, checked(*p.external_key));
    line(out, "external_key", std::move(key));
  }
  line(out, "authority_mode", "source_first");
  toml::array roots;
  for (const std::string& root : p.authorized_roots) {
    KIV_TRY_ASSIGN(std::string text, checked(root, true));
    roots.push_back(std::move(text));
  }
  line(out, "authorized_roots", std::move(roots));
  if (p.context_profile == ContextProfile::Minimal) line(out, "context_profile", "minimal");

  for (const SourceSpec& s : m.sources) {
    // Each such header starts a new element of the `sources` array, and the lines up to the next
    // header belong to it.
    out += "\n[[sources]]\n";
    KIV_TRY_ASSIGN(std::string domain, checked(s.domain));
    line(out, "domain", std::move(domain));
    KIV_TRY_ASSIGN(std::string role, checked(s.role));
    line(out, "role", std::move(role));
    if (s.path) {
      KIV_TRY_ASSIGN(std::string path, checked(*s.path, true));
      line(out, "path", std::move(path));
    }
    if (s.locator) {
      KIV_TRY_ASSIGN(std::string locator, checked(*s.locator));
      line(out, "locator", std::move(locator));
    }
    KIV_TRY_ASSIGN(std::string adapter, checked(s.adapter));
    line(out, "adapter", std::move(adapter));
    // items() on a JSON array yields the indexes as keys, so ["a"] would pass as a table with key
    // 0 without this check. Null options are refused here as well.
    if (!s.options.is_object())
      return core::fail(core::Error::invalid_input("manifest option options has no TOML value"));
    KIV_TRY_ASSIGN(toml::table options, option_table(s.options));
    line(out, "options", std::move(options));
  }
  return out;
}

}  // namespace kiv::source::manifest

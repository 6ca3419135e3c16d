/*
 * Reads a project's registered sources from its store and picks values out of printed text. One
 * JSON reader parses the document, so layout does not matter to it; three others search the raw
 * text and rely on two spaces of indent per level to tell nesting depth. No state is shared
 * between calls.
 */
#include "source_rows.hpp"

#include <sstream>

#include "core/json/value.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv_e2e {

std::map<std::string, std::pair<std::string, std::string>> source_ids_and_fingerprints(
    const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, std::string>> found;
  auto store = kiv::store::opening::open_for_read(root / ".kiv" / "state.db");
  // A store, project or source list that cannot be read gives an empty map, the same result as a
  // project with no active sources.
  if (!store) return found;
  auto project = kiv::store::sources::find_project_by_root(*store, root.string());
  if (!project) return found;
  auto sources = kiv::store::sources::list_active_sources(*store, project->id);
  if (!sources) return found;
  for (const auto& source : *sources)
    found[source.locator.substr(source.locator.rfind('/') + 1)] = {source.id, source.fingerprint};
  return found;
}

std::string json_text_at(const std::string& json, const std::string& pointer) {
  const auto document = kiv::core::Json::parse(json, nullptr, false);
  if (document.is_discarded()) return {};
  const kiv::core::Json::json_pointer at(pointer);
  if (!document.contains(at)) return {};
  const auto& value = document.at(at);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string member_line(const std::string& json, const std::string& key) {
  // Strings in JSON escape their line breaks, so a raw newline plus two spaces matches only a
  // member at the first level.
  const std::string needle = "\n  \"" + key + "\": ";
  const auto at = json.find(needle);
  if (at == std::string::npos) return "<absent>";
  const auto start = at + needle.size();
  std::string value = json.substr(start, json.find('\n', start) - start);
  if (value.ends_with(",")) value.pop_back();
  return value;
}

std::string nested_text(const std::string& json, const std::string& object, const std::string& key) {
  const auto at = json.find("\n  \"" + object + "\": {\n");
  if (at == std::string::npos) return "<absent>";
  const std::string needle = "\n    \"" + key + "\": \"";
  const auto found = json.find(needle, at);
  const auto end = json.find("\n  }", at);
  // A match past the closing brace belongs to a later object.
  if (found == std::string::npos || found > end) return "<absent>";
  const auto start = found + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

std::string object_member(const std::string& json, const std::string& key) {
  const auto at = json.find("\n  \"" + key + "\": {\n");
  if (at == std::string::npos) return "<absent>";
  const auto start = json.find('{', at);
  // The 4 takes in the newline, two spaces and brace; deeper braces are indented further and do
  // not match.
  return json.substr(start, json.find("\n  }", start) + 4 - start);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": a final newline adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kiv_e2e

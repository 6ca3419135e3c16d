#include "source/editing/organization_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "core/yaml/yaml_to_json.hpp"
#include "source/yaml/record_edits.hpp"

namespace kiv::source::editing {
namespace {

using core::Error;
using core::Json;

constexpr std::string_view kSelectionRefused =
    "organization mapping must select distinct metadata leaves outside contracts, lifecycle, counts and "
    "entity collections";

constexpr std::array<std::string_view, 4> kMetadataFields = {"focus", "next_action", "phase", "scope"};
constexpr std::array<std::string_view, 3> kForbiddenParts = {"contract", "release", "count"};
constexpr std::array<std::string_view, 6> kForbiddenNames = {"total",      "status",       "evidence",
                                                             "acceptance", "verification", "schema_version"};
constexpr std::array<std::string_view, 7> kEntityCollections = {
    "plans", "goals", "rules", "project", "decisions", "work_items", "milestones"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

core::Result<Json> read_document(std::string_view text) {
  auto read = core::yaml::read_yaml_document(text);
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(*read);
}

std::vector<std::string> split_segments(std::string_view pointer) {
  std::vector<std::string> segments;
  std::string_view rest = pointer.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The form and segment rules of one pointer, in their fixed order.
core::Status check_pointer_form(const std::vector<std::string>& segments) {
  if (segments.size() < 2 || segments.size() > 8)
    return std::unexpected(Error::mutation_unsupported(std::string(kSelectionRefused)));
  for (const auto& segment : segments) {
    bool refused = segment.empty() || segment.find('~') != std::string::npos ||
                   std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string lower = ascii_lower(segment);
    for (auto part : kForbiddenParts) refused = refused || lower.find(part) != std::string::npos;
    refused = refused || one_of(kForbiddenNames, lower);
    if (refused) return std::unexpected(Error::mutation_unsupported(std::string(kSelectionRefused)));
  }
  return {};
}

std::string parent_of(std::string_view pointer) {
  return std::string(pointer.substr(0, pointer.rfind('/')));
}

// Every mapping on the way down to the pointer's parent, which must itself be a mapping.
core::Result<const Json*> find_parent(const Json& document, std::string_view pointer,
                                      const std::vector<std::string>& segments) {
  const Json* node = &document;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!node->is_object() || !node->contains(segments[i]))
      return std::unexpected(Error::source_conflict(
          fmt::format("metadata parent {} is missing or not a mapping", parent_of(pointer))));
    node = &(*node)[segments[i]];
  }
  if (!node->is_object())
    return std::unexpected(Error::mutation_unsupported("metadata parent must be a mapping"));
  return node;
}

core::Result<Json> current_values(const Json& document, const OrganizationMapping& mapping) {
  if (mapping.empty() || mapping.size() > 4)
    return std::unexpected(Error::invalid_input("map 1..4 organization fields"));
  Json values = Json::object();
  std::set<std::string> seen;
  for (const auto& [field, pointer] : mapping) {
    if (!one_of(kMetadataFields, field))
      return std::unexpected(
          Error::mutation_unsupported("only phase, scope, focus and next_action metadata are supported"));
    if (pointer.empty() || pointer.front() != '/')
      return std::unexpected(Error::invalid_input("organization fields require JSON pointers"));
    auto segments = split_segments(pointer);
    KIV_TRY(check_pointer_form(segments));
    if (!seen.insert(pointer).second || one_of(kEntityCollections, segments.front()))
      return std::unexpected(Error::mutation_unsupported(std::string(kSelectionRefused)));
    KIV_TRY_ASSIGN(const Json* parent, find_parent(document, pointer, segments));
    auto found = parent->find(segments.back());
    values[field] = found == parent->end() ? Json(nullptr) : *found;
  }
  for (const auto& outer : seen)
    for (const auto& inner : seen)
      if (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/')
        return std::unexpected(Error::mutation_unsupported("overlapping organization pointers"));
  return values;
}

}  // namespace

core::Result<Json> plan_organization_edit(std::string_view text, const OrganizationMapping& mapping) {
  KIV_TRY_ASSIGN(Json document, read_document(text));
  return current_values(document, mapping);
}

core::Result<OrganizationEdit> apply_organization_edit(std::string_view text,
                                                       const OrganizationMapping& mapping,
                                                       const OrganizationChanges& changes) {
  KIV_TRY_ASSIGN(Json before, plan_organization_edit(text, mapping));
  bool unmapped = changes.empty() || std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
                    return !mapping.contains(change.first);
                  });
  if (unmapped)
    return std::unexpected(Error::invalid_input("every changed field requires its explicit mapping"));

  KIV_TRY_ASSIGN(Json expected, read_document(text));
  std::map<std::string, yaml::FieldEdits> groups;
  for (const auto& [field, value] : changes) {
    const std::string& pointer = mapping.at(field);
    auto segments = split_segments(pointer);
    groups[parent_of(pointer)][segments.back()] = value;
    Json* parent = &expected;
    for (size_t i = 0; i + 1 < segments.size(); ++i) parent = &(*parent)[segments[i]];
    (*parent)[segments.back()] = value;
  }

  std::string edited(text);
  for (const auto& [parent, edits] : groups) {
    KIV_TRY_ASSIGN(edited, yaml::apply_yaml_edits(edited, parent, edits));
  }
  KIV_TRY_ASSIGN(Json reread, read_document(edited));
  if (!core::json::json_equal(reread, expected))
    return std::unexpected(Error::source_conflict("metadata edit changed unselected YAML values"));
  KIV_TRY_ASSIGN(Json after, plan_organization_edit(edited, mapping));
  return OrganizationEdit{std::move(edited), std::move(before), std::move(after)};
}

}  // namespace kiv::source::editing

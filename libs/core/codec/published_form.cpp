/*
 * Walks a record's layout in order, puts the members of a flattened record in its place, and sorts
 * each member by which program gives it and whether the tool requires it.
 */
#include "core/codec/published_form.hpp"

#include <algorithm>

namespace kiv::core::codec {

namespace {

bool names(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One member as the tool sees it: `from` is the flattened field it stands in, if any.
void add_member(PublishedForm& form, const FieldMeta& field, const FieldMeta* from) {
  const bool command_line =
      field.given_by == GivenBy::CommandLine || (from && names(from->command_line_members, field.key));
  // Leaving here keeps the member out of `fields` and of both lists of the tool's keys.
  if (command_line) {
    form.command_line.push_back(field.key);
    return;
  }
  if (field.given_by == GivenBy::Tool || (from && from->given_by == GivenBy::Tool))
    form.tool_only.push_back(field.key);
  form.fields.push_back(field);
  // Only the copy just added becomes Required; the layout keeps its presence, so the command line
  // may still omit the member.
  if (field.required_by_tool) {
    form.fields.back().presence = Presence::Required;
    form.tool_required.push_back(field.key);
  }
}

}  // namespace

PublishedForm published_form(std::span<const FieldMeta> fields) {
  PublishedForm form;
  for (const FieldMeta& field : fields) {
    if (!field.flattened) {
      add_member(form, field, nullptr);
      continue;
    }
    for (const FieldMeta& nested : field.nested_layout().fields) add_member(form, nested, &field);
  }
  return form;
}

}  // namespace kiv::core::codec

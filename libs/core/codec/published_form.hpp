// The form a tool publishes of a record that both programs read, made from
// what the record's layout says on its members (record_layout.hpp:
// .command_line_only(), .tool_only(), .tool_required()): its own keys,
// presence and defaults, less the members only the command line gives, with
// those the tool requires marked required. A flattened record's members stand
// in the record's place. Only a file that reads such a record for a program,
// or checks the programs against each other, includes this.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/codec/record_layout.hpp"

namespace kiv::core::codec {

struct PublishedForm {
  // The members the tool publishes, in layout order; those it requires are Required.
  std::vector<FieldMeta> fields;
  // The keys only the command line gives: a tool's arguments that name one are refused.
  std::vector<std::string_view> command_line;
  // The keys the tool requires where the layout lets them be absent.
  std::vector<std::string_view> tool_required;
  // The keys only the tool gives, which no option of the command line may fill.
  std::vector<std::string_view> tool_only;
};

// The form of a record whose layout has `fields`.
PublishedForm published_form(std::span<const FieldMeta> fields);

// The form of record R, made once.
template <class R>
const PublishedForm& published_form() {
  static const PublishedForm form = [] {
    const auto& fields = record_layout<R>().fields;
    const std::vector<FieldMeta> meta(fields.begin(), fields.end());
    return published_form(meta);
  }();
  return form;
}

}  // namespace kiv::core::codec

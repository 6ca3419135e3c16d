#include "runtime/batch/edited_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::runtime::batch {
namespace {

using core::Json;

TEST(EditedFields, UnsupportedWhenAnyNameIsNotEditableForTheKind) {
  struct Case {
    std::vector<std::string> names;
    core::EntityKind kind;
    bool unsupported;
  };
  const Case cases[] = {
      {{}, core::EntityKind::WorkItem, false},
      {{"summary", "title"}, core::EntityKind::WorkItem, false},
      {{"id", "title"}, core::EntityKind::WorkItem, true},
      {{"success_criteria"}, core::EntityKind::Goal, false},
      {{"Title"}, core::EntityKind::Goal, true},  // names are case-sensitive
      {{"summary"}, core::EntityKind::Rule, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(has_unsupported_field(c.names, c.kind), c.unsupported) << (c.names.empty() ? "" : c.names[0]);
}

TEST(EditedFields, CurrentValuesKeepAbsentFieldsAsNull) {
  const Json item = {{"title", "Ship"}, {"priority", nullptr}, {"tags", {"a"}}};
  const auto values = current_field_values({"owner", "priority", "tags", "title"}, item);
  EXPECT_EQ(values, (std::map<std::string, Json>{
                        {"owner", nullptr}, {"priority", nullptr}, {"tags", {"a"}}, {"title", "Ship"}}));
  EXPECT_TRUE(current_field_values({}, item).empty());
}

}  // namespace
}  // namespace kiv::runtime::batch

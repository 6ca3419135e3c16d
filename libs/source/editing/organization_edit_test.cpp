/*
 * Exercises planning and applying an organization edit on YAML held in string literals. Refused
 * mappings go through plan_organization_edit in one table, and refused changes through
 * apply_organization_edit. The successful edits compare the whole resulting text byte for byte,
 * along with the mapped values before and after. Error texts are matched exactly, so rewording a
 * message in the editor breaks these tests.
 */
#include "source/editing/organization_edit.hpp"

#include <gtest/gtest.h>

namespace kiv::source::editing {
namespace {

using core::ErrorKind;
using core::Json;

// One text answers for many different pointer faults, so a failing case is told apart by its
// pointer, not by this message.
constexpr std::string_view kSelection =
    "organization mapping must select distinct metadata leaves outside contracts, lifecycle, counts and "
    "entity collections";

TEST(OrganizationEdit, MappingRefusals) {
  struct Case {
    std::string_view text;
    OrganizationMapping mapping;
    ErrorKind kind;
    std::string_view message;
  };
  // phase is a mapping so that /meta/phase/name lies beneath /meta/phase for the overlap case;
  // current is a scalar that two fields can both point at.
  const std::string meta = "meta:\n  phase:\n    name: x\n  current: 1\nwork_items: []\n";
  // Near misses matter here. Two fields on the same leaf get the selection text, while a pointer
  // above another gets the overlap text. A parent that is a sequence is MutationUnsupported, but a
  // parent absent from the text is SourceConflict.
  const Case cases[] = {
      {meta, {{"phase", "/phase"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/meta/0/phase"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/meta/phase~1x"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/meta/release_phase"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/meta/Status"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/meta//x"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/goals/current/phase"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta, {{"phase", "/a/b/c/d/e/f/g/h/i"}}, ErrorKind::MutationUnsupported, kSelection},
      {meta,
       {{"phase", "/meta/current"}, {"focus", "/meta/current"}},
       ErrorKind::MutationUnsupported,
       kSelection},
      {meta,
       {{"phase", "/meta/phase"}, {"focus", "/meta/phase/name"}},
       ErrorKind::MutationUnsupported,
       "overlapping organization pointers"},
      {meta,
       {{"owner", "/meta/owner"}},
       ErrorKind::MutationUnsupported,
       "only phase, scope, focus and next_action metadata are supported"},
      {meta, {{"phase", "meta/phase"}}, ErrorKind::InvalidInput, "organization fields require JSON pointers"},
      {meta, {}, ErrorKind::InvalidInput, "map 1..4 organization fields"},
      {"meta:\n  - a\n",
       {{"phase", "/meta/phase"}},
       ErrorKind::MutationUnsupported,
       "metadata parent must be a mapping"},
      {"other: 1\n",
       {{"phase", "/meta/phase"}},
       ErrorKind::SourceConflict,
       "metadata parent /meta is missing or not a mapping"},
      {"a: [1\n", {{"phase", "/meta/phase"}}, ErrorKind::InvalidInput, ""},
  };
  for (const auto& c : cases) {
    auto result = plan_organization_edit(c.text, c.mapping);
    // One case maps nothing, so the failure text must not dereference begin() of an empty map.
    ASSERT_FALSE(result) << c.text << " " << (c.mapping.empty() ? "" : c.mapping.begin()->second);
    EXPECT_EQ(result.error().kind, c.kind) << c.message;
    // An empty message marks the unparsable YAML case, where just the error kind is held.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().text, c.message);
    }
  }
}

TEST(OrganizationEdit, PlanReadsValuesAndNullForAbsentLeaves) {
  // An absent leaf reads as null as long as its parent mapping exists, and a sequence leaf comes
  // back whole, here [1].
  auto values =
      plan_organization_edit("meta:\n  phase: build\n  phases: [1]\n",
                             {{"phase", "/meta/phase"}, {"focus", "/meta/phases"}, {"scope", "/meta/x"}});
  ASSERT_TRUE(values) << values.error().display();
  EXPECT_EQ(*values, Json::parse(R"({"phase":"build","focus":[1],"scope":null})"));
}

TEST(OrganizationEdit, ChangesOnlyTheSelectedLines) {
  // CRLF line ends, a trailing comment and an untouched sibling are there to show up in the
  // comparison if the edit rewrites more than it should.
  const std::string text =
      "# ledger\r\nmeta:\r\n  focus: old # keep\r\n  other: 1\r\nplan:\r\n  state:\r\n    x: "
      "1\r\nwork_items: []\r\n";
  auto edit = apply_organization_edit(
      text, {{"phase", "/meta/phase"}, {"focus", "/meta/focus"}, {"next_action", "/plan/state/next"}},
      {{"phase", "ship"}, {"focus", "new"}, {"next_action", "review"}});
  ASSERT_TRUE(edit) << edit.error().display();
  // The replaced value stays plain and keeps its comment. Absent leaves are added as quoted pairs
  // at the end of their parent's block, at its children's indent: two spaces under meta, four
  // under state.
  EXPECT_EQ(edit->text,
            "# ledger\r\nmeta:\r\n  focus: new # keep\r\n  other: 1\r\n  \"phase\": \"ship\"\r\nplan:\r\n  "
            "state:\r\n"
            "    x: 1\r\n    \"next\": \"review\"\r\nwork_items: []\r\n");
  EXPECT_EQ(edit->before, Json::parse(R"({"phase":null,"focus":"old","next_action":null})"));
  EXPECT_EQ(edit->after, Json::parse(R"({"phase":"ship","focus":"new","next_action":"review"})"));

  // Setting a field to the value it already holds gives the text back unchanged.
  auto same = apply_organization_edit(text, {{"focus", "/meta/focus"}}, {{"focus", "old"}});
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->text, text);
  EXPECT_EQ(same->before, same->after);
}

TEST(OrganizationEdit, ChangesNeedTheirMapping) {
  // An empty change set gets the same refusal as a change to an unmapped field.
  for (const OrganizationChanges& changes : {OrganizationChanges{}, OrganizationChanges{{"focus", "x"}}}) {
    auto edit = apply_organization_edit("meta:\n  phase: a\n", {{"phase", "/meta/phase"}}, changes);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().text, "every changed field requires its explicit mapping");
  }
}

}  // namespace
}  // namespace kiv::source::editing

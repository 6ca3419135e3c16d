/*
 * Checks how the marks on a layout's members divide a record between the command line and a tool.
 * `Shared` carries marks that agree with each other, and is looked at both in its published form
 * and as the command line reads it. The other layouts serve the death test: declaring them does no
 * harm, since the rules are checked when a layout is first built, which happens inside the
 * expectations.
 */
#include "core/codec/published_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::core::codec {

namespace published_testing {

// A record both programs read: the selector's agent and the listing flag are the command line's, the
// conversation the tool's (and required by it), and the work required by the tool alone.
struct Selector {
  std::optional<std::string> session;
  std::optional<std::string> agent;
  bool operator==(const Selector&) const = default;
};
struct Shared {
  Selector selector;
  std::optional<std::string> work;
  std::string conversation;
  uint64_t expected_revision = 0;
  bool active = false;
  bool operator==(const Shared&) const = default;
};

// Layouts that break a rule, each stopping the program when first built.
struct PublishedAfterCommandLine {
  bool active = false;
  std::string text;
};
struct ToolOnlyYetRequired {
  std::string conversation;
};
struct CommandLineYetRequiredByTool {
  std::optional<std::string> work;
};
struct RenamedSelector {
  std::optional<std::string> agent;
};
struct NestedNameUnknown {
  RenamedSelector selector;
};

}  // namespace published_testing

using published_testing::CommandLineYetRequiredByTool;
using published_testing::NestedNameUnknown;
using published_testing::PublishedAfterCommandLine;
using published_testing::RenamedSelector;
using published_testing::Selector;
using published_testing::Shared;
using published_testing::ToolOnlyYetRequired;

KIV_RECORD(Selector);
KIV_RECORD_LAYOUT(Selector, .fields = {field<&R::session>(), field<&R::agent>()});
KIV_RECORD(Shared);
// The order matters: `active` is last because no member the tool publishes may follow one that is
// the command line's alone. The mark on `agent` does not count for this, as it sits on the
// selector, which both programs give in part. `conversation` needs its default, since the command
// line must be able to read the record without it.
KIV_RECORD_LAYOUT(Shared, .fields = {flattened<&R::selector>().command_line_only<&Selector::agent>(),
                                     field<&R::work>().tool_required(),
                                     field<&R::conversation>().defaulted().tool_only().tool_required(),
                                     field<&R::expected_revision>(),
                                     field<&R::active>().defaulted().command_line_only()});
KIV_RECORD(PublishedAfterCommandLine);
KIV_RECORD_LAYOUT(PublishedAfterCommandLine,
                  .fields = {field<&R::active>().defaulted().command_line_only(), field<&R::text>()});
KIV_RECORD(ToolOnlyYetRequired);
// A plain string without a default is required, so the command line, which may not give it, could
// never read this record.
KIV_RECORD_LAYOUT(ToolOnlyYetRequired, .fields = {field<&R::conversation>().tool_only()});
KIV_RECORD(CommandLineYetRequiredByTool);
// The marks contradict each other: the tool would require a member that it does not publish.
KIV_RECORD_LAYOUT(CommandLineYetRequiredByTool,
                  .fields = {field<&R::work>().command_line_only().tool_required()});
// The nested record keys its agent `by_agent`, which a member named by its name does not match.
KIV_RECORD(RenamedSelector);
KIV_RECORD_LAYOUT(RenamedSelector, .fields = {field<&R::agent>("by_agent")});
KIV_RECORD(NestedNameUnknown);
// If this went unnoticed, the mark would match no key, and `by_agent` would be published to the
// tool.
KIV_RECORD_LAYOUT(NestedNameUnknown,
                  .fields = {flattened<&R::selector>().command_line_only<&RenamedSelector::agent>()});

namespace {

std::vector<std::string_view> keys(const std::vector<FieldMeta>& fields) {
  std::vector<std::string_view> out;
  for (const FieldMeta& field : fields) out.push_back(field.key);
  return out;
}

TEST(PublishedForm, TheLayoutSaysWhatEachProgramGivesAndTheToolRequires) {
  const PublishedForm& form = published_form<Shared>();
  // `session` stands where the selector stood, and `agent` and `active` are gone.
  EXPECT_EQ(keys(form.fields),
            (std::vector<std::string_view>{"session", "work", "conversation", "expected_revision"}));
  EXPECT_EQ(form.command_line, (std::vector<std::string_view>{"agent", "active"}));
  // `expected_revision` is not listed although it is Required in the form: the layout itself
  // requires it, and this list names just what the tool adds.
  EXPECT_EQ(form.tool_required, (std::vector<std::string_view>{"work", "conversation"}));
  EXPECT_EQ(form.tool_only, (std::vector<std::string_view>{"conversation"}));
  EXPECT_EQ(form.fields[1].presence, Presence::Required);
  EXPECT_EQ(form.fields[2].presence, Presence::Required);
  EXPECT_EQ(form.fields[3].presence, Presence::Required);
  // The command line reads the record without any of the tool's members.
  const Result<Shared> command_line = read<Shared>(Json::parse(R"({"expected_revision":3,"active":true})"));
  ASSERT_TRUE(command_line) << command_line.error().display();
  // `work` stays unset and `conversation` empty, although the tool requires both.
  EXPECT_EQ(*command_line, (Shared{.expected_revision = 3, .active = true}));
}

// Each statement runs in a child process, and its error output is searched for the pattern, so the
// later patterns may leave out the start of the message. The layout must not have been built
// earlier in the parent, which would stop there instead.
TEST(PublishedFormDeathTest, ALayoutThatBreaksARuleStopsTheProgram) {
  EXPECT_DEATH((void)record_layout<PublishedAfterCommandLine>(),
               "record layout PublishedAfterCommandLine: member `text` stands after a member only the "
               "command line gives");
  EXPECT_DEATH((void)record_layout<ToolOnlyYetRequired>(),
               "member `conversation` is the tool's alone or required by it only, so the layout must let it "
               "be absent");
  EXPECT_DEATH((void)record_layout<CommandLineYetRequiredByTool>(),
               "member `work` is the command line's alone and cannot be required by the tool");
  EXPECT_DEATH((void)record_layout<NestedNameUnknown>(),
               "names `agent`, which its record does not publish under that name");
}

}  // namespace
}  // namespace kiv::core::codec

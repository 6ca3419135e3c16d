#include "kiv/workspace_command.hpp"

#include <gtest/gtest.h>

#include "kiv/command_line_testing.hpp"

namespace kiv::cli {
namespace {

using cli_testing::held;
using cli_testing::read_line;

TEST(WorkspaceRecord, ConfigDefaultsAndHoldsAnywhereInTheSubtree) {
  auto status = read_line(read_workspace_args, {"workspace", "status"});
  EXPECT_EQ(status.record.config, "remote_workspace.toml");
  EXPECT_FALSE(held<workspace_args::Status>(status.record.command).pointers);

  auto before = read_line(read_workspace_args, {"workspace", "--config", "c.toml", "sync"});
  auto after = read_line(read_workspace_args, {"workspace", "sync", "--config", "c.toml"});
  EXPECT_EQ(before.record.config, "c.toml");
  EXPECT_EQ(after.record.config, "c.toml");
  EXPECT_FALSE(held<workspace_args::Sync>(before.record.command).handoff_outdir);
  EXPECT_FALSE(held<workspace_args::Sync>(after.record.command).handoff_outdir);

  auto nested = read_line(read_workspace_args,
                          {"workspace", "credential", "set", "--stdin", "--config", "/etc/w.toml"});
  EXPECT_EQ(nested.record.config, "/etc/w.toml");
  const auto& credential = held<workspace_args::CredentialCommand>(nested.record.command);
  EXPECT_TRUE(held<workspace_args::CredentialSet>(credential).read_stdin);
}

TEST(WorkspaceRecord, SubcommandFields) {
  auto drop = read_line(read_workspace_args, {"workspace", "drop", "--path", "a,b", "--path", "c"});
  EXPECT_EQ(held<workspace_args::Drop>(drop.record.command).paths, (std::vector<std::string>{"a,b", "c"}));

  auto set = read_line(read_workspace_args, {"workspace", "credential", "set"});
  const auto& neither =
      held<workspace_args::CredentialSet>(held<workspace_args::CredentialCommand>(set.record.command));
  EXPECT_FALSE(neither.input);
  EXPECT_FALSE(neither.read_stdin);

  auto publish = read_line(read_workspace_args, {"workspace", "publish", "--dry-run"});
  EXPECT_TRUE(held<workspace_args::Publish>(publish.record.command).dry_run);
  auto sync = read_line(read_workspace_args, {"workspace", "sync", "--handoff-outdir", "in"});
  EXPECT_EQ(held<workspace_args::Sync>(sync.record.command).handoff_outdir, "in");

  auto push =
      read_line(read_workspace_args, {"workspace", "handoff", "push", "--file", "h.md", "--name", "n"});
  const auto& p =
      held<workspace_args::HandoffPush>(held<workspace_args::HandoffCommand>(push.record.command));
  EXPECT_EQ(p.file, "h.md");
  EXPECT_EQ(p.name, "n");
  auto verify = read_line(read_workspace_args, {"workspace", "verify-index"});
  EXPECT_TRUE(std::holds_alternative<workspace_args::VerifyIndex>(verify.record.command));
}

// Credentials reach the program only through a file or standard input, never
// as a command-line value, where they would show in process listings.
TEST(WorkspaceGrammar, NoOptionAnywhereInTheTreeTakesACredentialValue) {
  std::vector<const core::args::Command*> pending = {&kWorkspaceCommand};
  size_t options = 0;
  while (!pending.empty()) {
    const core::args::Command* command = pending.back();
    pending.pop_back();
    for (const auto& sub : command->subcommands) pending.push_back(&sub);
    for (const auto& option : command->options) {
      ++options;
      if (option.kind == core::args::ValueKind::Flag) continue;
      for (std::string_view word : {"key", "secret", "token", "password", "credential"}) {
        EXPECT_EQ(option.name.find(word), std::string_view::npos) << option.name;
      }
    }
  }
  EXPECT_GT(options, 0u);
}

}  // namespace
}  // namespace kiv::cli

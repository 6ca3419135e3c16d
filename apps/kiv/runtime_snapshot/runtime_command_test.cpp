#include "kiv/runtime_snapshot/runtime_command.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/command_line.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

using namespace cli::testing::line_reading;

TEST(RuntimeRecord, EachSubcommandReadsItsVariant) {
  auto binding = read_line(read_runtime_command, {"runtime", "binding"});
  EXPECT_TRUE(std::holds_alternative<runtime_args::Binding>(binding.record));

  auto backup = read_line(read_runtime_command, {"runtime", "backup", "--output", "D"});
  const auto& b = held<runtime_args::Backup>(backup.record);
  EXPECT_EQ(b.output, "D");
  EXPECT_FALSE(b.companion || b.source_sha);

  auto check = read_line(read_runtime_command, {"runtime", "check", "--backup", "B"});
  EXPECT_EQ(held<runtime_args::Check>(check.record).backup, "B");
  auto preview = read_line(read_runtime_command, {"runtime", "restore-preview", "--backup", "B"});
  EXPECT_EQ(held<runtime_args::RestorePreview>(preview.record).backup, "B");

  auto restore = read_line(read_runtime_command,
                           {"runtime", "restore", "--backup", "B", "--expected-preview", "P", "--offline"});
  const auto& r = held<runtime_args::Restore>(restore.record);
  EXPECT_EQ(r.backup, "B");
  EXPECT_EQ(r.expected_preview, "P");
  EXPECT_TRUE(r.offline);

  auto pending = read_line(read_runtime_command, {"runtime", "restore-status"});
  EXPECT_FALSE(held<runtime_args::RestoreStatus>(pending.record).id);
  auto named = read_line(read_runtime_command, {"runtime", "restore-status", "--id", kLowerUlid});
  EXPECT_EQ(held<runtime_args::RestoreStatus>(named.record).id, std::string(kUlid));
  auto recover = read_line(read_runtime_command, {"runtime", "restore-recover", "--offline"});
  EXPECT_TRUE(held<runtime_args::RestoreRecover>(recover.record).offline);
}

TEST(RecoveryRecord, InspectReadsTheSession) {
  auto inspect = read_line(read_recovery_command, {"recovery", "inspect", "--session", kLowerUlid});
  EXPECT_EQ(held<RecoveryInspectArgs>(inspect.record).session, kUlid);
}

}  // namespace
}  // namespace kiv::cli::runtime_snapshot

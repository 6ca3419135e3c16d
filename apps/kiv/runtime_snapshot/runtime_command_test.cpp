/*
 * Routes whole command lines for `runtime` and `recovery` and checks the record each one is read
 * into; no handler's effects are tested.
 */
#include "kiv/runtime_snapshot/runtime_command.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/command_line.hpp"

namespace kiv::cli::runtime_snapshot {
namespace {

using namespace cli::testing::line_reading;

// Covers the seven subcommands in turn, with optional values both given and left out.
TEST(RuntimeRecord, EachSubcommandReadsItsVariant) {
  const auto binding = cli::testing::route_line({"runtime", "binding"});
  ASSERT_NE(binding.runner, nullptr);
  // `Binding` has no fields to compare, so the record's identity is checked instead.
  EXPECT_EQ(binding.runner->record, frame::record_id<runtime_args::Binding>);

  const auto b = routed_record<runtime_args::Backup>({"runtime", "backup", "--output", "D"});
  EXPECT_EQ(b.output, "D");
  EXPECT_FALSE(b.companion || b.source_sha);

  EXPECT_EQ(routed_record<runtime_args::Check>({"runtime", "check", "--backup", "B"}).backup, "B");
  EXPECT_EQ(
      routed_record<runtime_args::RestorePreview>({"runtime", "restore-preview", "--backup", "B"}).backup,
      "B");

  const auto r = routed_record<runtime_args::Restore>(
      {"runtime", "restore", "--backup", "B", "--expected-preview", "P", "--offline"});
  EXPECT_EQ(r.backup, "B");
  EXPECT_EQ(r.expected_preview, "P");
  EXPECT_TRUE(r.offline);

  EXPECT_FALSE(routed_record<runtime_args::RestoreStatus>({"runtime", "restore-status"}).id);
  // The id goes in as `kLowerUlid` and must come out as `kUlid`, so the reading has to normalise
  // it rather than copy the word.
  EXPECT_EQ(routed_record<runtime_args::RestoreStatus>({"runtime", "restore-status", "--id", kLowerUlid}).id,
            std::string(kUlid));
  EXPECT_TRUE(
      routed_record<runtime_args::RestoreRecover>({"runtime", "restore-recover", "--offline"}).offline);
}

// The required session id goes through the same normalisation as the optional one above.
TEST(RecoveryRecord, InspectReadsTheSession) {
  EXPECT_EQ(routed_record<RecoveryInspectArgs>({"recovery", "inspect", "--session", kLowerUlid}).session,
            kUlid);
}

}  // namespace
}  // namespace kiv::cli::runtime_snapshot

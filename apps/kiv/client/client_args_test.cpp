/*
 * Checks how `kiv client` lines become records: each line is routed to its subcommand's record,
 * and members are compared with what was typed or with the default for what was left out.
 */
#include "kiv/client/client_args.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/command_line.hpp"

namespace kiv::cli::client {
namespace {

using namespace cli::testing::line_reading;

TEST(ClientRecord, IdentityDefaultsAndLists) {
  const auto b =
      routed_record<client_args::Bind>({"client", "bind", "--client", "generic", "--external-session",
                                        "cursor:1", "--work", "W", "--from-session", kLowerUlid});
  EXPECT_EQ(b.client, "generic");
  EXPECT_EQ(b.external_session, "cursor:1");
  EXPECT_EQ(b.work, "W");
  // Left out of the line, so the optional stays empty although from-session was given.
  EXPECT_FALSE(b.session);
  // The line gave kLowerUlid, so this pins that reading brings a ULID to the spelling of kUlid.
  EXPECT_EQ(b.from_session, std::string(kUlid));
  EXPECT_EQ(b.model, "not-reported");

  const auto p = routed_record<client_args::Progress>({"client", "progress", "--client", "codex",
                                                       "--external-session", "x", "--next-action", "N",
                                                       "--open-loop", "b", "--open-loop", "a"});
  EXPECT_EQ(p.next_action, "N");
  // Typed as b, then a: the list is not sorted.
  EXPECT_EQ(p.open_loop, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(p.digest);
  EXPECT_FALSE(p.clear_open_loops);

  EXPECT_FALSE(
      routed_record<client_args::Install>({"client", "install", "--client", "codex", "--work", "W"}).accept);
  EXPECT_EQ(routed_record<client_args::Hook>({"client", "hook", "--client", "codex", "--work", "W"}).work,
            "W");
}

}  // namespace
}  // namespace kiv::cli::client

#include "kiv/client/client_args.hpp"

#include <gtest/gtest.h>

#include "kiv/testing/command_line.hpp"

namespace kiv::cli::client {
namespace {

using namespace cli::testing::line_reading;

TEST(ClientRecord, IdentityDefaultsAndLists) {
  auto bind = read_line(read_client_command, {"client", "bind", "--client", "generic", "--external-session",
                                              "cursor:1", "--work", "W", "--from-session", kLowerUlid});
  const auto& b = held<client_args::Bind>(bind.record);
  EXPECT_EQ(b.client, "generic");
  EXPECT_EQ(b.external_session, "cursor:1");
  EXPECT_EQ(b.work, "W");
  EXPECT_FALSE(b.session);
  EXPECT_EQ(b.from_session, std::string(kUlid));
  EXPECT_EQ(b.model, "not-reported");

  auto progress =
      read_line(read_client_command, {"client", "progress", "--client", "codex", "--external-session", "x",
                                      "--next-action", "N", "--open-loop", "b", "--open-loop", "a"});
  const auto& p = held<client_args::Progress>(progress.record);
  EXPECT_EQ(p.next_action, "N");
  EXPECT_EQ(p.open_loop, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(p.digest);
  EXPECT_FALSE(p.clear_open_loops);

  auto install = read_line(read_client_command, {"client", "install", "--client", "codex", "--work", "W"});
  EXPECT_FALSE(held<client_args::Install>(install.record).accept);
  auto hook = read_line(read_client_command, {"client", "hook", "--client", "codex", "--work", "W"});
  EXPECT_EQ(held<client_args::Hook>(hook.record).work, "W");
}

}  // namespace
}  // namespace kiv::cli::client

// For the tests of the command trees: a table of command lines below one
// top-level command, each either accepted by the parser and read into its
// record by the tree's reader, or refused by the parser with one kind of
// usage error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli::testing {

struct LineCase {
  std::vector<std::string_view> args;                 // after the top-level command's word
  std::optional<core::args::ParseErrorKind> refusal;  // absent: accepted and read
};

template <class Read>
void check_lines(std::string_view top, std::span<const LineCase> cases, Read read) {
  for (const auto& c : cases) {
    std::vector<std::string_view> args = c.args;
    args.insert(args.begin(), top);
    SCOPED_TRACE(::testing::PrintToString(args));
    auto parsed = core::args::parse(cli_command(), args);
    if (c.refusal) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *c.refusal) << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    auto record = read(*parsed->subcommand());
    EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().text);
  }
}

}  // namespace kiv::cli::testing

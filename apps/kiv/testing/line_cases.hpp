// For the tests of the command trees: a table of command lines below one
// top-level command, each either accepted by the parser and read into its
// record by the tree's reader (or by the row of its operation, as the program
// reads it), or refused by the parser with one kind of usage error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/args/parser.hpp"
#include "core/args/record_args.hpp"
#include "kiv/frame/operation_runner.hpp"
#include "kiv/root_command.hpp"

namespace kiv::cli::testing {

struct LineCase {
  std::vector<std::string_view> args;                 // after the top-level command's word
  std::optional<core::args::ParseErrorKind> refusal;  // absent: accepted and read
};

inline std::string error_text(const core::args::ParseError& error) {
  return error.text;
}
inline std::string error_text(const core::Error& error) {
  return error.display();
}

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
    EXPECT_TRUE(record.has_value()) << (record ? std::string() : error_text(record.error()));
  }
}

// The same for a tree whose runners are keyed by operation: an accepted line
// has a row, and the row reads its record from the line's parse results.
inline void check_lines(std::string_view top, std::span<const LineCase> cases) {
  check_lines(top, cases, [](const core::args::Matches& command) -> std::expected<void, core::Error> {
    const OperationRunner* runner = operation_runner(command);
    if (runner == nullptr) return std::unexpected(core::Error::invalid_input("no row runs the line"));
    return runner->reads(core::args::chosen_to_json(command));
  });
}

}  // namespace kiv::cli::testing

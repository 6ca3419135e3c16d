// Test helper: runs one command line's handler in-process as the program
// would, keeping what it printed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args/parser.hpp"
#include "core/errors.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/captured_output.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::cli::testing {

struct HandlerRun {
  core::Status outcome;
  std::string out;

  // The printed JSON; a test failure when the run failed or printed none.
  core::Json json() const {
    EXPECT_TRUE(outcome) << outcome.error().display();
    auto value = core::json::parse(out);
    EXPECT_TRUE(value) << out;
    return value ? *value : core::Json();
  }
  // The failure's display text; a test failure when the run succeeded.
  std::string error() const {
    EXPECT_FALSE(outcome) << out;
    return outcome ? std::string() : outcome.error().display();
  }
};

// `args` are the command's words and options (`work show W ...`); they are
// parsed with the program's grammar, the chosen command's record is read by
// `Read` and `Handler` runs on it with `--project` and `--json` as given.
template <auto Read, auto Handler>
HandlerRun run_read_handler(const std::string& project, bool json,
                            const std::vector<std::string_view>& args) {
  auto parsed = core::args::parse(cli_command(), args);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().text;
  if (!parsed) return {core::fail(core::Error::invalid_input("the line does not parse")), {}};
  const core::args::Matches* chosen = parsed->subcommand();
  while (chosen != nullptr && chosen->subcommand() != nullptr) chosen = chosen->subcommand();
  auto input = Read(*chosen);
  EXPECT_TRUE(input.has_value());
  if (!input) return {core::fail(core::Error::invalid_input("the record does not read")), {}};
  const GlobalOptions globals{.project = project, .json = json};
  CapturedOutput out;
  Frame frame{globals, out};
  core::Status outcome = Handler(frame, *input);
  return {std::move(outcome), out.text()};
}

// The same for a record its codec reads.
template <class In, core::Status (*Handler)(Frame&, const In&)>
HandlerRun run_handler(const std::string& project, bool json, const std::vector<std::string_view>& args) {
  return run_read_handler<read_args<In>, Handler>(project, json, args);
}

// The same for an operation both programs offer: `Render` is handed the
// operation's shared handler, as the operation's row hands it.
template <runtime::operations::Operation Op,
          core::Status (*Render)(Frame&, const runtime::operations::InputOf<Op>&,
                                 runtime::operations::HandlerOf<Op>)>
HandlerRun run_shared_handler(const std::string& project, bool json,
                              const std::vector<std::string_view>& args) {
  constexpr auto read = read_args<runtime::operations::InputOf<Op>>;
  return run_read_handler<read, [](Frame& frame, const runtime::operations::InputOf<Op>& input) {
    return Render(frame, input, runtime::operations::handler_of<Op>);
  }>(project, json, args);
}

}  // namespace kiv::cli::testing

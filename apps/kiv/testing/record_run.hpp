// Test helper: runs a handler in-process on a record the test builds, for
// records the grammar does not read on their own, keeping what it printed.
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/testing/captured_output.hpp"
#include "kiv/testing/handler_run.hpp"

namespace kiv::cli::testing {

// `handler` run on `args` with `--project` and `--json` as given.
template <class Args>
HandlerRun run_record(const std::string& project, bool json, core::Status (*handler)(Frame&, const Args&),
                      const Args& args) {
  const GlobalOptions globals{.project = project, .json = json};
  CapturedOutput out;
  Frame frame{globals, out};
  core::Status outcome = handler(frame, args);
  return {std::move(outcome), out.text()};
}

// The same for the renderer of an operation both programs offer, handed the
// operation's shared handler as its row hands it.
template <runtime::operations::Operation Op, class Args>
HandlerRun run_record(const std::string& project, bool json,
                      core::Status (*render)(Frame&, const Args&, runtime::operations::HandlerOf<Op>),
                      const Args& args) {
  const GlobalOptions globals{.project = project, .json = json};
  CapturedOutput out;
  Frame frame{globals, out};
  core::Status outcome = render(frame, args, runtime::operations::handler_of<Op>);
  return {std::move(outcome), out.text()};
}

}  // namespace kiv::cli::testing

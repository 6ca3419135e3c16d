// Test fixture: a project whose YAML ledger holds the ready work items "a"
// and "b", and the session and claim handlers run on it in-process, each line
// with its outcome and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/session/session_handlers.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"
#include "runtime/session/session_args.hpp"

namespace kiv::cli::testing {

inline constexpr std::string_view kTwoItemLedger =
    "work_items:\n  - id: a\n    title: A\n    status: ready\n  - id: b\n    title: B\n    status: ready\n";

class SessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_.make_project(kTwoItemLedger); }

  template <class Args>
  HandlerRun run(core::Status (*handler)(Frame&, const Args&), const Args& args, bool json = false) {
    return run_record(folder_.project(), json, handler, args);
  }
  // The renderer of an operation both programs offer, handed its shared handler.
  template <runtime::operations::Operation Op, class Args>
  HandlerRun run(core::Status (*render)(Frame&, const Args&, runtime::operations::HandlerOf<Op>),
                 const Args& args, bool json = false) {
    return run_record<Op>(folder_.project(), json, render, args);
  }

  uint64_t revision() const { return folder_.revision(); }

  // A new active session of `agent` on the work item `work`; its JSON.
  core::Json start(std::optional<std::string> work, bool claim = false, std::string agent = "agent") {
    runtime::session::SessionStartArgs args{.work = std::move(work),
                                            .agent = std::move(agent),
                                            .provider = "prov",
                                            .model = "model",
                                            .expected_revision = revision(),
                                            .claim = claim};
    return run<runtime::operations::Operation::SessionStart>(run_session_start, args, true).json();
  }

  // Saves a checkpoint of the session with one open loop; its JSON.
  core::Json checkpoint_json(const std::string& session, std::optional<std::string> agent = std::nullopt) {
    runtime::session::CheckpointArgs args{.selection = {.session = session, .agent = std::move(agent)},
                                          .context_hash = std::string(64, 'c'),
                                          .digest = "Read the ledger",
                                          .next_action = "Write the parser",
                                          .open_loop = {"tests", "docs"},
                                          .expected_revision = revision()};
    return run<runtime::operations::Operation::SessionCheckpoint>(run_session_checkpoint, args, true).json();
  }

  ProjectFolder folder_;
};

}  // namespace kiv::cli::testing

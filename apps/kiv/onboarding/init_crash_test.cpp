// An `init --accept` that brings a folder under care through its intake,
// killed at any step, leaves no manifest or the whole one and a whole store;
// the same `init --accept` again finishes it, and the project then takes
// writes: each run is the command in a child process killed on entry to its
// N-th call of one kind, or that kills itself right after creating its N-th
// new file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/onboarding/init_command.hpp"
#include "kiv/testing/command_crash.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"
#include "runtime/onboarding/source_init.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::cli::onboarding {
namespace crash_test {
namespace {

namespace fs = std::filesystem;

class InitCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    folder_.write("PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n");
    folder_.write("README.md", "# Intake demo\n");
    pristine_.keep(folder_.root());
  }

  const fs::path& root() const { return folder_.root(); }

  void check_state() {
    if (fs::exists(root() / ".kiv" / "project.toml")) {
      auto manifest = source::manifest::load_manifest(root());
      EXPECT_TRUE(manifest) << manifest.error().display();
      EXPECT_EQ(cli::testing::file_bytes(root() / ".kiv" / "project.toml"),
                cli::testing::file_bytes(root() / ".kiv" / "intake" / "project.toml"));
    }
    if (fs::exists(root() / ".kiv" / "state.db")) {
      auto store = store::opening::open_for_read(root() / ".kiv" / "state.db");
      // A store the migration never finished cannot be read; the next init completes it.
      if (store) {
        EXPECT_EQ(store->connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"),
                  "ok");
      }
    }
  }

  // The same acceptance again completes the initialisation.
  ::testing::AssertionResult accept_again() {
    const cli::testing::HandlerRun again = cli::testing::run_record<runtime::operations::Operation::Init>(
        folder_.project(), true, run_init, InitInput{.accept = true});
    if (!again.outcome) return ::testing::AssertionFailure() << again.outcome.error().display();
    if (!fs::exists(root() / ".kiv" / "project.toml")) return ::testing::AssertionFailure() << "no manifest";
    return nothing_left_behind();
  }

  // Neither a staged manifest nor a staging folder of a stopped acceptance stays.
  ::testing::AssertionResult nothing_left_behind() {
    for (const auto& entry : fs::directory_iterator(root() / ".kiv")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".project.toml") || name.starts_with("intake-"))
        return ::testing::AssertionFailure() << "left behind: " << name;
    }
    return ::testing::AssertionSuccess();
  }

  // The project takes writes: its sources refresh and the store records an event.
  ::testing::AssertionResult write_again() {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(root());
    auto manifest = source::manifest::load_manifest(root());
    if (!manifest) return ::testing::AssertionFailure() << manifest.error().display();
    auto refreshed = source::indexer::refresh_project_sources(store, root(), *manifest,
                                                              source::indexer::IndexMode::Refresh);
    if (!refreshed || !refreshed->ok)
      return ::testing::AssertionFailure() << (refreshed ? "issues" : refreshed.error().display());
    auto event = store::events::append_custom_event(store, refreshed->project_id, refreshed->project_revision,
                                                    {.event_type = "test.ran", .summary = "ran after init"});
    if (!event) return ::testing::AssertionFailure() << event.error().display();
    return ::testing::AssertionSuccess();
  }

  cli::testing::ProjectFolder folder_;
  runtime::testing::ProjectCopy pristine_;
};

TEST_F(InitCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  runtime::testing::kill_at_every_step(
      pristine_, {.child_test = cli::testing::kCommandChild,
                  .env = cli::testing::command_env({"--project", folder_.project(), "init", "--accept"}),
                  .check = [&](const std::string&) { check_state(); },
                  .recover = [&](const std::string&) { return accept_again(); },
                  .write_again = [&](const std::string&) { return write_again(); }});
}

// A review draft written into the intake folder before the first init: the
// acceptance moves its files in beside it one by one, and after every kill
// the same acceptance again finishes with the draft still there.
TEST_F(InitCrash, AcceptBesideAReviewDraftKilledAtEveryStep) {
  if (IsSkipped()) return;
  folder_.write(".kiv/intake/review.json", "{}");
  pristine_.keep(root());
  auto draft_kept = [&](const std::string&) -> ::testing::AssertionResult {
    ::testing::AssertionResult again = accept_again();
    if (!again) return again;
    if (cli::testing::file_bytes(root() / ".kiv/intake/review.json") != "{}")
      return ::testing::AssertionFailure() << "the review draft is gone";
    return ::testing::AssertionSuccess();
  };
  runtime::testing::kill_at_every_step(
      pristine_, {.child_test = cli::testing::kCommandChild,
                  .env = cli::testing::command_env({"--project", folder_.project(), "init", "--accept"}),
                  .check = [&](const std::string&) { check_state(); },
                  .recover = draft_kept,
                  .write_again = [&](const std::string&) { return write_again(); }});
}

// The same kill loop for the acceptance of a reviewed preview: after every
// kill the same acceptance completes, or its refusal names the command that
// finishes the project (an intake acceptance that already made the
// configuration), and that command does.
TEST_F(InitCrash, AcceptOfAReviewedPreviewKilledAtEveryStep) {
  if (IsSkipped()) return;
  const cli::testing::HandlerRun preview = cli::testing::run_record<runtime::operations::Operation::Init>(
      folder_.project(), true, run_init, InitInput{});
  ASSERT_TRUE(preview.outcome) << preview.outcome.error().display();
  const std::string fingerprint = preview.json().at("preview").at("fingerprint");
  const InitInput reviewed{.accept = true, .expected_preview = fingerprint};
  auto accept_reviewed = [&](const std::string&) -> ::testing::AssertionResult {
    const cli::testing::HandlerRun again = cli::testing::run_record<runtime::operations::Operation::Init>(
        folder_.project(), true, run_init, reviewed);
    if (again.outcome) return nothing_left_behind();
    if (again.outcome.error().text != runtime::onboarding::kIntakeAcceptStopped)
      return ::testing::AssertionFailure() << again.outcome.error().display();
    return accept_again();
  };
  runtime::testing::kill_at_every_step(
      pristine_, {.child_test = cli::testing::kCommandChild,
                  .env = cli::testing::command_env({"--project", folder_.project(), "init", "--accept",
                                                    "--expected-preview", fingerprint}),
                  .check = [&](const std::string&) { check_state(); },
                  .recover = accept_reviewed,
                  .write_again = [&](const std::string&) { return write_again(); }});
}

// A new ignore file is published whole: nothing ever writes into its name, so
// no kill leaves it empty or in part.
TEST_F(InitCrash, ANewIgnoreFileIsNeverWrittenInPlace) {
  if (IsSkipped()) return;
  EXPECT_TRUE(runtime::testing::run_killed_writing(
      cli::testing::kCommandChild, root() / ".gitignore",
      cli::testing::command_env({"--project", folder_.project(), "init", "--accept"})));
  EXPECT_TRUE(cli::testing::file_bytes(root() / ".gitignore").starts_with("\n# KIV local runtime state\n"));
}

}  // namespace
}  // namespace crash_test
}  // namespace kiv::cli::onboarding

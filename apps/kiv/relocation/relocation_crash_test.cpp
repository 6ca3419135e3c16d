// A `source relocate --accept` killed at any step leaves the manifest and the
// store's binding each in its before or its relocated state; its recovery
// (or, before any receipt, the same accept) completes it, no marker is left
// to hold writes off, and the relocated ledger takes a new write: each run is
// the command in a child process that is killed on entry to its N-th call
// of one kind, or that kills itself right after creating its N-th new file.
// The file has moved before the relocation, as `git mv` leaves it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/relocation/relocation_commands.hpp"
#include "kiv/testing/command_crash.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"
#include "runtime/relocation/relocation_plan.hpp"
#include "runtime/relocation/relocation_receipt.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "runtime/testing/write_again.hpp"
#include "source/indexer/source_indexer.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::cli::relocation {
namespace crash_test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using runtime::operations::Operation;
using runtime::relocation::read_relocation_receipt;
using runtime::relocation::validate_relocation;

constexpr std::string_view kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

class RelocationCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    folder_.make_project(kLedger);
    {
      auto store = store::opening::open_for_read(folder_.database());
      ASSERT_TRUE(store) << store.error().display();
      auto sources = store::sources::list_active_sources(*store, folder_.project_id());
      ASSERT_TRUE(sources && sources->size() == 1);
      source_ = sources->front();
    }
    fs::create_directories(folder_.root() / "ledger");
    fs::rename(folder_.root() / "work.yaml", folder_.root() / "ledger" / "work.yaml");
    auto plan = validate_relocation(folder_.root(), {.source = source_.id, .to = "ledger/work.yaml"});
    ASSERT_TRUE(plan) << plan.error().display();
    fingerprint_ = (*plan)["fingerprint"].get<std::string>();
    before_ = cli::testing::file_bytes(manifest());
    after_ = (*plan)["configuration"]["after_text"].get<std::string>();
    pristine_.keep(folder_.root());
  }

  fs::path manifest() const { return folder_.root() / ".kiv" / "project.toml"; }
  fs::path marker() const { return folder_.root() / source::indexer::kRelocationMarker; }
  std::vector<std::string> accept_line() const {
    return {"--project", folder_.project(),  "source",   "relocate",           "--source",  source_.id,
            "--to",      "ledger/work.yaml", "--accept", "--expected-preview", fingerprint_};
  }

  void check_state() {
    const std::string now = cli::testing::file_bytes(manifest());
    EXPECT_TRUE(now == before_ || now == after_) << now;
    store::opening::StoreHandle store = runtime::testing::open_crash_store(folder_.root());
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
    auto row = store::sources::find_active_source(store, folder_.project_id(), source_.id);
    ASSERT_TRUE(row) << row.error().display();
    EXPECT_TRUE(row->locator == source_.locator || row->locator.ends_with("/ledger/work.yaml"))
        << row->locator;
  }

  // relocate-recover over a receipt, the same accept without one: completed, the marker and every
  // staged one gone (a hidden directory never published stays: nothing reads it).
  ::testing::AssertionResult finish() {
    auto receipt = read_relocation_receipt(folder_.root(), fingerprint_);
    if (!receipt) {
      // Before its receipt nothing is recorded, and status and recover say so.
      const cli::testing::HandlerRun status = cli::testing::run_record<Operation::SourceRelocateStatus>(
          folder_.project(), true, run_relocate_status, RelocateStatusArgs{.fingerprint = fingerprint_});
      const cli::testing::HandlerRun recover = cli::testing::run_record<Operation::SourceRelocateRecover>(
          folder_.project(), true, run_relocate_recover, RelocateRecoverArgs{.fingerprint = fingerprint_});
      for (const cli::testing::HandlerRun* run : {&status, &recover}) {
        if (run->outcome || run->outcome.error().kind != core::ErrorKind::NotFound ||
            !run->outcome.error().text.starts_with("nothing is recorded for relocation " + fingerprint_))
          return ::testing::AssertionFailure()
                 << "without a receipt: " << (run->outcome ? "(succeeded)" : run->outcome.error().display());
      }
    }
    const cli::testing::HandlerRun finished =
        receipt ? cli::testing::run_record<Operation::SourceRelocateRecover>(
                      folder_.project(), true, run_relocate_recover,
                      RelocateRecoverArgs{.fingerprint = fingerprint_})
                : cli::testing::run_record<Operation::SourceRelocate>(
                      folder_.project(), true, run_relocate,
                      RelocateArgs{.source = source_.id,
                                   .to = "ledger/work.yaml",
                                   .accept = true,
                                   .expected_preview = fingerprint_});
    if (!finished.outcome) return ::testing::AssertionFailure() << finished.outcome.error().display();
    auto printed = core::json::parse(finished.out);
    const Json done =
        printed && printed->contains("receipt") ? printed->at("receipt") : printed.value_or(Json());
    if (done.value("write_outcome", "") != "completed") return ::testing::AssertionFailure() << finished.out;
    if (fs::exists(marker())) return ::testing::AssertionFailure() << "the marker is left";
    if (cli::testing::file_bytes(manifest()) != after_)
      return ::testing::AssertionFailure() << "the manifest is not relocated";
    for (const auto& entry : fs::directory_iterator(folder_.root() / ".kiv" / "mutations")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".source-relocation.pending"))
        return ::testing::AssertionFailure() << "left behind: " << name;
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult write_again() {
    store::opening::StoreHandle store = runtime::testing::open_crash_store(folder_.root());
    return runtime::testing::create_work_again(store, folder_.root());
  }

  cli::testing::ProjectFolder folder_;
  runtime::testing::ProjectCopy pristine_;
  store::sources::Source source_;
  std::string fingerprint_;
  std::string before_;
  std::string after_;
};

TEST_F(RelocationCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  runtime::testing::kill_at_every_step(pristine_,
                                       {.child_test = cli::testing::kCommandChild,
                                        .env = cli::testing::command_env(accept_line()),
                                        .check = [&](const std::string&) { check_state(); },
                                        .recover = [&](const std::string&) { return finish(); },
                                        .write_again = [&](const std::string&) { return write_again(); }});
}

// Killed at its first write into the pending marker, the accept leaves no
// marker in part (it is published whole): its recovery completes, and the
// project takes writes again.
TEST_F(RelocationCrash, AKillAtTheMarkerLeavesNothingTheRecoveryCannotFinish) {
  if (IsSkipped()) return;
  pristine_.restore();
  runtime::testing::run_killed_writing(cli::testing::kCommandChild, marker(),
                                       cli::testing::command_env(accept_line()));
  check_state();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(write_again());
}

}  // namespace
}  // namespace crash_test
}  // namespace kiv::cli::relocation

// A `source configure --accept` killed at any step leaves the manifest at its
// old or its new bytes; the same acceptance again finishes it, whatever step
// it stopped at, and the mapping then takes a new configuration: each run is
// the command in a child process that is killed on entry to its N-th call
// of one kind, or that kills itself right after creating its N-th new file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "kiv/onboarding/source_configure.hpp"
#include "kiv/testing/command_crash.hpp"
#include "kiv/testing/project_folder.hpp"
#include "kiv/testing/record_run.hpp"
#include "runtime/testing/crash_runs.hpp"

namespace kiv::cli::onboarding {
namespace crash_test {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::string_view kLedger = "work_items:\n  A-1: {title: One, status: ready}\n";
constexpr std::string_view kPlanSource =
    "\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = \"PLAN.md\"\nadapter = "
    "\"markdown-heading-v1\"\n";

class ConfigureCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    folder_.make_project(kLedger);
    folder_.write("PLAN.md", "# Build\n\nMake it.\n");
    before_ = cli::testing::file_bytes(manifest());
    folder_.write("next.toml", before_ + std::string(kPlanSource));
    const Json plan = preview("next.toml");
    fingerprint_ = plan.value("fingerprint", "");
    ASSERT_TRUE(fingerprint_.starts_with("sha256:")) << plan.dump();
    after_ = plan["writes"][0].value("after_text", "");
    pristine_.keep(folder_.root());
  }

  fs::path manifest() const { return folder_.root() / ".kiv" / "project.toml"; }
  fs::path directory() const {
    return folder_.root() / ".kiv" / "mutations" / ("source-config-" + fingerprint_.substr(7));
  }

  // The plan of a preview of the manifest `file`.
  Json preview(const std::string& file) {
    const cli::testing::HandlerRun previewed =
        cli::testing::run_record<runtime::operations::Operation::SourceConfigure>(
            folder_.project(), true, run_source_configure, SourceConfigureArgs{.manifest = file});
    EXPECT_TRUE(previewed.outcome) << previewed.outcome.error().display();
    auto value = core::json::parse(previewed.out);
    return value && value->contains("preview") ? value->at("preview") : Json::object();
  }
  cli::testing::HandlerRun accept(const std::string& file, const std::string& fingerprint) {
    return cli::testing::run_record<runtime::operations::Operation::SourceConfigure>(
        folder_.project(), true, run_source_configure,
        SourceConfigureArgs{.manifest = file, .accept = true, .expected_preview = fingerprint});
  }
  std::vector<std::string> accept_line() const {
    return {"--project", folder_.project(),    "source",    "configure", "--manifest", "next.toml",
            "--accept",  "--expected-preview", fingerprint_};
  }

  void check_state() {
    const std::string now = cli::testing::file_bytes(manifest());
    EXPECT_TRUE(now == before_ || now == after_) << now;
    store::opening::StoreHandle store = runtime::testing::open_crash_store(folder_.root());
    EXPECT_EQ(store.connection.query_value<std::string>("PRAGMA integrity_check").value_or("failed"), "ok");
  }

  // The same acceptance again: applied, or, when the killed run had finished all but its exit, refused
  // over the receipt it finished with.
  ::testing::AssertionResult accept_again() {
    const cli::testing::HandlerRun again = accept("next.toml", fingerprint_);
    auto receipt = core::json::parse(cli::testing::file_bytes(directory() / "receipt.json"));
    if (!receipt)
      return ::testing::AssertionFailure()
             << "no receipt: " << again.out << (again.outcome ? "" : again.outcome.error().display());
    if (receipt->value("write_outcome", "") != "applied" || receipt->value("ok", false) != true)
      return ::testing::AssertionFailure()
             << receipt->dump() << (again.outcome ? "" : again.outcome.error().display());
    if (cli::testing::file_bytes(manifest()) != after_)
      return ::testing::AssertionFailure() << "the manifest is not the new one";
    for (const auto& entry : fs::directory_iterator(folder_.root() / ".kiv")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("config-") || name.starts_with(".project.toml"))
        return ::testing::AssertionFailure() << "left behind: " << name;
    }
    return ::testing::AssertionSuccess();
  }

  // A new configuration of the same mapping, back to the old manifest.
  ::testing::AssertionResult configure_back() {
    folder_.write("back.toml", before_);
    const Json back = preview("back.toml");
    const cli::testing::HandlerRun applied = accept("back.toml", back.value("fingerprint", ""));
    if (!applied.outcome) return ::testing::AssertionFailure() << applied.outcome.error().display();
    if (cli::testing::file_bytes(manifest()) != back["writes"][0].value("after_text", ""))
      return ::testing::AssertionFailure() << "the manifest is not the old one";
    return ::testing::AssertionSuccess();
  }

  cli::testing::ProjectFolder folder_;
  runtime::testing::ProjectCopy pristine_;
  std::string before_;
  std::string after_;
  std::string fingerprint_;
};

TEST_F(ConfigureCrash, AcceptKilledAtEveryStep) {
  if (IsSkipped()) return;
  runtime::testing::kill_at_every_step(pristine_,
                                       {.child_test = cli::testing::kCommandChild,
                                        .env = cli::testing::command_env(accept_line()),
                                        .check = [&](const std::string&) { check_state(); },
                                        .recover = [&](const std::string&) { return accept_again(); },
                                        .write_again = [&](const std::string&) { return configure_back(); }});
}

// Stopped after its mutation directory was made and before the manifest was
// replaced, the acceptance is taken up again by the same acceptance: the
// directory appears only with its receipt, and a directory an older writer
// left without one is that writer's litter.
TEST_F(ConfigureCrash, TheSameAcceptFinishesAnAttemptStoppedBeforeTheManifest) {
  if (IsSkipped()) return;
  pristine_.restore();
  runtime::testing::run_killed_writing(cli::testing::kCommandChild, directory() / "before.toml",
                                       cli::testing::command_env(accept_line()));
  check_state();
  EXPECT_TRUE(accept_again());
  EXPECT_TRUE(configure_back());

  // A pending receipt with the manifest untouched, and a directory without a receipt.
  for (const bool with_receipt : {true, false}) {
    SCOPED_TRACE(with_receipt ? "pending receipt" : "no receipt");
    pristine_.restore();
    fs::create_directories(directory());
    folder_.write(directory().lexically_relative(folder_.root()).string() + "/before.toml", before_);
    if (with_receipt) {
      const Json pending = {{"id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
                            {"operation", "source.configure"},
                            {"preview", {{"fingerprint", fingerprint_}, {"project_root", folder_.project()}}},
                            {"before_fingerprint", core::hash::sha256_fingerprint(before_)},
                            {"write_outcome", "pending"}};
      folder_.write(directory().lexically_relative(folder_.root()).string() + "/receipt.json",
                    pending.dump());
      const cli::testing::HandlerRun status =
          cli::testing::run_record<runtime::operations::Operation::SourceConfigureStatus>(
              folder_.project(), true, run_source_configure_status,
              SourceConfigureStatusArgs{.preview_fingerprint = fingerprint_});
      EXPECT_TRUE(status.outcome) << status.outcome.error().display();
      EXPECT_NE(status.out.find("\"observed_configuration\": \"before\""), std::string::npos) << status.out;
    }
    EXPECT_TRUE(accept_again());
    EXPECT_EQ(cli::testing::file_bytes(directory() / "before.toml"), before_);
  }
}

// The acceptance checks its plan on a private copy of the store in the
// temporary folder. Killed while that copy exists, it leaves it there only
// until the next command that makes one: the same acceptance run again
// sweeps it, and leaves nothing of its own.
TEST_F(ConfigureCrash, APrivateCopyLeftByAKillGoesWithTheNextRun) {
  if (IsSkipped()) return;
  const fs::path& temp = runtime::testing::children_temp_dir();
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename());
    return names;
  };
  int copies_left = 0;
  static constexpr const char* kRemovals[] = {"unlink", "unlinkat"};
  runtime::testing::kill_at_every_step(
      pristine_, {.child_test = cli::testing::kCommandChild,
                  .env = cli::testing::command_env(accept_line()),
                  .check =
                      [&](const std::string&) {
                        if (left().empty()) return;
                        ++copies_left;
                        pristine_.restore();
                        EXPECT_TRUE(runtime::testing::run_injected(
                            cli::testing::kCommandChild, cli::testing::command_env(accept_line()), {}));
                        EXPECT_EQ(left(), std::vector<std::string>{});
                      },
                  .calls = kRemovals,
                  .kills_after_creation = false});
  EXPECT_GT(copies_left, 0) << "no kill stopped the acceptance while its private copy was there";
}

}  // namespace
}  // namespace crash_test
}  // namespace kiv::cli::onboarding

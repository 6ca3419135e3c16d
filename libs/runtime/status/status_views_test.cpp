/*
 * Checks what unopenable_status reports for a project whose store could not be opened. One table
 * drives the test: each row says what lies in `.kiv` and which error the opening gave. The loop
 * builds that folder in a fresh temporary directory, passes both to unopenable_status and compares
 * the state, the action ids, the next action and the single gap. No store is opened here, so a
 * row's error has to fit the folder it describes.
 */
#include "runtime/status/status_views.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/error_report.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/organization/organization_texts.hpp"
#include "runtime/testing/organization_lists.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime::status {
namespace {

namespace fs = std::filesystem;
namespace texts = organization::texts;

// The status of a project that cannot be opened names the one way on that
// fits the folder: a fresh clone (a manifest, no store) is initialised from
// its manifest, never sent to repair sources that are fine.
TEST(UnopenableStatusTest, TheNextActionFitsWhatTheFolderHolds) {
  struct Case {
    const char* name;
    const char* manifest;  // null: none
    // Puts an empty state.db in the folder; the failure itself comes from `error`.
    bool store;
    core::Error error;
    const char* state;
    std::vector<std::string> actions;
    std::string_view next_action;
  };
  // Shared by the three rows without a store, so the manifest alone decides between them: none
  // leads to `sources`, one with a source to `init`, one without sources to `source_unreadable`.
  const core::Error missing = core::Error::not_found("KIV database; initialize this project first");
  const char* manifest =
      "[project]\nname = \"svc\"\n\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = "
      "\"PLAN.md\"\nadapter = \"markdown-heading-v1\"\n";
  // The last three rows share manifest, store and state; only the error tells `store`, `upgrade`
  // and `rebind` apart.
  const Case cases[] = {
      {"empty",
       nullptr,
       false,
       missing,
       "not_initialized",
       {"sources", "recheck"},
       texts::kNextNotInitialized},
      {"clone", manifest, false, missing, "not_initialized", {"init", "recheck"}, texts::kNextStoreMissing},
      {"manifest without sources",
       "[project]\nname = \"svc\"\n",
       false,
       missing,
       "source_unreadable",
       {"sources", "recheck"},
       texts::kNextSourceUnreadable},
      {"store unreadable",
       manifest,
       true,
       core::Error::storage("database disk image is malformed"),
       "source_unreadable",
       {"store", "recheck"},
       texts::kNextStoreUnreadable},
      {"store intact at an older schema",
       manifest,
       true,
       store::opening::older_schema_error(7,
                                          "read snapshot requires the current schema; inspect and upgrade "
                                          "explicitly"),
       "source_unreadable",
       {"upgrade", "recheck"},
       texts::kNextStoreOutdated},
      {"moved",
       manifest,
       true,
       core::Error::storage("project key svc is recorded for root /a, not for this root /b; ..."),
       "source_unreadable",
       {"rebind", "recheck"},
       texts::kNextRecordedElsewhere},
  };
  for (const Case& c : cases) {
    auto dir = platform::PrivateTempDir::create("kiv-unopenable-");
    ASSERT_TRUE(dir);
    const fs::path root = dir->path();
    // A file stream does not create its parent directory, so `.kiv` must exist before either file
    // is written; the "empty" row leaves the root bare.
    if (c.manifest != nullptr || c.store) fs::create_directory(root / ".kiv");
    if (c.manifest != nullptr) std::ofstream(root / ".kiv" / "project.toml") << c.manifest;
    if (c.store) std::ofstream(root / ".kiv" / "state.db") << "";
    const UnopenableStatus status = unopenable_status(root, c.error);
    EXPECT_EQ(status.value["organization"]["state"], c.state) << c.name;
    EXPECT_EQ(testing::action_ids(status.report), c.actions) << c.name;
    EXPECT_EQ(status.value["next_action"], std::string(c.next_action)) << c.name;
    EXPECT_EQ(status.value["ok"], false);
    // Must stop the test on failure, because gaps[0] is read next.
    ASSERT_EQ(status.report.gaps.size(), 1U) << c.name;
    EXPECT_EQ(status.report.gaps[0].detail, core::render_report(c.error).message) << c.name;
  }
}

}  // namespace
}  // namespace kiv::runtime::status

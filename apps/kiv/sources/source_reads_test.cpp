/*
 * Runs the show command against a real project folder with two indexed ledger files and checks its
 * output and its error texts. The fixture writes the files, creates the store and refreshes it, so
 * each test starts from sources that are already recorded. Tests then select a source by locator,
 * domain or ID. The last one edits a file without a refresh, to make the recorded fingerprint
 * differ from the bytes on disk.
 */
#include "kiv/sources/source_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"

namespace kiv::cli::inline sources {
namespace {
namespace source_reads_tests {

using core::Json;
using testing::HandlerRun;
using testing::ProjectFolder;

// Both entries have the domain "ledger", so the domain alone cannot select one of them.
constexpr std::string_view kTwoLedgers =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"supporting\"\npath = \"more.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";
constexpr std::string_view kWork = "work_items:\n  - {id: W-1, title: One, status: ready}\n";

// Callers pass only what follows `source show`. The vector is taken by value, so the two words can
// be put in front without touching the caller's list.
HandlerRun source_show(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), {"source", "show"});
  return testing::run_shared_handler<runtime::operations::Operation::SourceShow, run_source_show>(project,
                                                                                                  json, args);
}

class TwoLedgers : public ::testing::Test {
 protected:
  // The order matters: the manifest and both files must exist before the refresh records them, and
  // the refresh needs the store.
  void SetUp() override {
    folder.write_manifest(kTwoLedgers);
    folder.write("work.yaml", kWork);
    folder.write("more.yaml", "work_items:\n  - {id: M-1, title: More, status: ready}\n");
    folder.create_store();
    folder.refresh();
  }
  // The source of `file`, shown by its locator.
  Json shown(std::string_view file) {
    const std::string locator = "file://" + (folder.root() / file).string();
    return source_show(folder.project(), true, {locator}).json();
  }

  ProjectFolder folder;
};

TEST_F(TwoLedgers, ADomainOfTwoSourcesIsAmbiguousAndAnIdIsNot) {
  const Json work = shown("work.yaml");
  const Json more = shown("more.yaml");
  std::string first = work["source"]["id"].get<std::string>();
  std::string second = more["source"]["id"].get<std::string>();
  // The error lists the IDs in ascending order, but which file got the smaller one is not known
  // beforehand, so the pair is sorted before the comparison.
  if (second < first) std::swap(first, second);
  EXPECT_EQ(source_show(folder.project(), false, {"ledger"}).error(),
            "invalid input: ambiguous source ledger; specify one ID: " + first + ", " + second);

  const HandlerRun by_id = source_show(folder.project(), false, {first});
  ASSERT_TRUE(by_id.outcome) << by_id.outcome.error().display();
  EXPECT_TRUE(by_id.out.starts_with(first + " ledger r")) << by_id.out;
  // The last line feed is added on output: the text that run_source_show builds ends with the full
  // stop.
  EXPECT_TRUE(by_id.out.ends_with("\nContent omitted; use --content to read it.\n")) << by_id.out;
  EXPECT_FALSE(work.contains("content"));
  EXPECT_EQ(work["active"], true);
  EXPECT_EQ(work["freshness_basis"], "last_recorded_source_state");
  EXPECT_EQ(source_show(folder.project(), false, {"nothing"}).error(), "not found: source nothing");
}

TEST_F(TwoLedgers, ContentIsTheIndexedBytesOrNothing) {
  const std::string locator = "file://" + (folder.root() / "work.yaml").string();
  const Json lines =
      source_show(folder.project(), true, {locator, "--content", "--start-line", "2", "--end-line", "2"})
          .json();
  EXPECT_EQ(lines["content"], "  - {id: W-1, title: One, status: ready}\n");
  EXPECT_EQ(lines["lines"], Json::array({2, 2}));
  EXPECT_EQ(lines["content_fingerprint_verified"], true);

  // The limit is checked only when content is asked for.
  EXPECT_TRUE(source_show(folder.project(), false, {locator, "--max-bytes", "0"}).outcome);
  EXPECT_EQ(source_show(folder.project(), false, {locator, "--content", "--max-bytes", "0"}).error(),
            "invalid input: read limit must be 1..16777216 bytes");
  // The source was recorded once by the fixture, so its revision is 1 and a demand for 99
  // conflicts.
  EXPECT_EQ(source_show(folder.project(), false, {locator, "--source-revision", "99"}).error(),
            "revision conflict: expected 99, actual 1");

  // An edit outside the selected lines still makes the indexed reference stale.
  folder.write("work.yaml", std::string(kWork) + "# note\n");
  EXPECT_EQ(
      source_show(folder.project(), false, {locator, "--content", "--start-line", "1", "--end-line", "1"})
          .error(),
      "source fingerprint conflict: source bytes changed since indexing; reindex and obtain a new "
      "reference");
}

}  // namespace source_reads_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::sources
// clang-format on

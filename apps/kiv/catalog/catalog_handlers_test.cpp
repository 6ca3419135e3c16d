/*
 * Runs the catalog handlers against project folders made for each test, and the item renderer on a
 * hand-built item. The list and search helpers put the subcommand words before the arguments and
 * return a run holding the outcome, the printed text and its parsed JSON. The tests depend on
 * sequence: a cursor from one page is reused after the scope or the project has changed, and the
 * search index is inspected before and after the first search that refreshes.
 */
#include "kiv/catalog/catalog_handlers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "kiv/testing/handler_run.hpp"
#include "kiv/testing/project_folder.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::cli::inline catalog {
namespace {
namespace catalog_handlers_tests {

using core::Json;
using testing::HandlerRun;
using testing::ProjectFolder;

// Two items are the fewest that give a second page at --limit 1. The text ends inside the list, so
// a test can append another item line to it.
constexpr std::string_view kWork =
    "work_items:\n  - {id: W-1, title: Paint the fence, status: ready}\n"
    "  - {id: W-2, title: Paint the door, status: ready}\n";

// Output is always JSON here. The lambda supplies the operation's handler, because the runner
// calls its function with only a frame and the parsed arguments.
HandlerRun list(const std::string& project, std::vector<std::string_view> args) {
  args.insert(args.begin(), {"object", "list"});
  return testing::run_read_handler<read_list_args, [](Frame& frame, const ListArgs& input) {
    return run_object_list(frame, input,
                           runtime::operations::handler_of<runtime::operations::Operation::ObjectList>);
  }>(project, true, args);
}

HandlerRun search(const std::string& project, bool json, std::vector<std::string_view> args) {
  args.insert(args.begin(), "search");
  return testing::run_shared_handler<runtime::operations::Operation::Search, run_search>(project, json, args);
}

TEST(CatalogItem, FreeTextsAreScreenedAndOtherMembersKept) {
  const std::string long_title(300, 'x');
  // The object has a member outside the work list, payload_only, and lacks one inside it, blocker:
  // the first must vanish and the second appear as null.
  const store::catalog::CatalogItem item{.object = Json{{"id", "I"},
                                                        {"title", long_title},
                                                        {"next_action", "token ghp_" + std::string(36, 'a')},
                                                        {"owner", "ann"},
                                                        {"payload_only", 1}}};
  const Json shown = catalog_item_json(store::catalog::CatalogKind::Work, item);
  EXPECT_EQ(shown["owner"], "ann");
  EXPECT_EQ(shown["blocker"], nullptr);
  EXPECT_FALSE(shown.contains("payload_only"));
  // Only a shorter result is required, so the display limit can change without breaking the test.
  EXPECT_LT(shown["title"].get<std::string>().size(), long_title.size());
  EXPECT_EQ(shown["next_action"], "[sensitive content withheld]");
}

TEST(ObjectList, CursorsBelongToOneTraversal) {
  // The project does not exist, so getting the argument's own error shows that limit and cursor
  // are checked before anything is opened.
  EXPECT_EQ(list("/nonexistent/kiv-project", {"goal", "--limit", "201"}).error(),
            "invalid input: catalog limit must be 1..200");
  EXPECT_EQ(list("/nonexistent/kiv-project", {"goal", "--cursor", "{}"}).error(),
            "invalid input: invalid catalog cursor JSON");

  ProjectFolder folder;
  folder.make_project(kWork);
  // One of two items is returned, while the totals still count both.
  const Json first = list(folder.project(), {"work", "--limit", "1"}).json();
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["active_total"], 2);
  EXPECT_EQ(first["total_is_current"], true);
  EXPECT_EQ(first["has_more"], true);
  ASSERT_EQ(first["items"].size(), 1u);
  const std::string cursor = core::json::compact(first["next_cursor"]);

  const Json second = list(folder.project(), {"work", "--limit", "1", "--cursor", cursor}).json();
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_NE(second["items"][0]["id"], first["items"][0]["id"]);
  EXPECT_EQ(second["next_cursor"], nullptr);

  // The cursor was issued under the default scope; asking for "all" is another traversal, so it is
  // refused instead of continuing at a wrong place.
  EXPECT_EQ(list(folder.project(), {"work", "--scope", "all", "--cursor", cursor}).error(),
            "invalid input: catalog cursor belongs to another version, project, kind or scope");
  const Json cached = list(folder.project(), {"work", "--cached"}).json();
  EXPECT_EQ(cached["total_is_current"], false);
  EXPECT_EQ(cached["read_only"], true);

  // The appended third item makes the refresh record a new revision, which the old cursor no
  // longer matches. The refusal must leave the output empty.
  folder.write("work.yaml", std::string(kWork) + "  - {id: W-3, title: Three, status: ready}\n");
  folder.refresh();
  const HandlerRun moved = list(folder.project(), {"work", "--cursor", cursor});
  ASSERT_FALSE(moved.outcome);
  EXPECT_EQ(moved.outcome.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(moved.out, "");
}

TEST(Search, TheWorkTypeIsSentAsWorkItemAndACachedReadPasses) {
  ProjectFolder folder;
  folder.make_project(kWork);
  const Json found = search(folder.project(), true, {"fence", "--type", "work"}).json();
  // The command line says "work", but the query carries the entity kind's name, work_item.
  EXPECT_EQ(found["query"]["kind"], "work_item");
  ASSERT_EQ(found["hits"].size(), 1u);
  EXPECT_EQ(found["hits"][0]["external_key"], "W-1");
  EXPECT_EQ(found["truncated"], false);

  // "Paint" is in both titles, so a limit of 1 leaves one match over and brings out the closing
  // notice.
  const HandlerRun cached = search(folder.project(), false, {"Paint", "--cached", "--limit", "1"});
  ASSERT_TRUE(cached.outcome) << cached.outcome.error().display();
  EXPECT_TRUE(cached.out.starts_with("Results: 1; revision: ")) << cached.out;
  EXPECT_TRUE(cached.out.ends_with("\nMore matches exist; narrow the query or increase --limit.\n"))
      << cached.out;
}

// The revision the database's search index was built for, if any.
std::optional<uint64_t> indexed_revision(const ProjectFolder& folder) {
  auto store = store::opening::open_for_read(folder.database());
  EXPECT_TRUE(store) << store.error().display();
  if (!store) return std::nullopt;
  // Two kinds of absence are kept apart: a failed query fails the test, while a missing row gives
  // an empty optional, meaning no index was recorded.
  auto revision = store->connection.query_optional_value<uint64_t>(
      "SELECT project_revision FROM search_state WHERE project_id=?1", folder.project_id());
  EXPECT_TRUE(revision) << revision.error().display();
  return revision ? *revision : std::nullopt;
}

// A default search brings the database's index up to date before it copies
// the store, so the next search at that revision has nothing to rebuild; a
// cached search writes nothing.
TEST(Search, TheDefaultSearchKeepsTheDatabaseIndexCurrent) {
  ProjectFolder folder;
  folder.make_project(kWork);
  // The cached search has to come first. On a new project the index state has no row, so finding
  // none afterwards shows that this search wrote nothing; after a default search the row would
  // already exist.
  ASSERT_TRUE(search(folder.project(), false, {"fence", "--cached"}).outcome);
  EXPECT_EQ(indexed_revision(folder), std::nullopt);
  ASSERT_TRUE(search(folder.project(), false, {"fence"}).outcome);
  // The index must carry exactly the project's present revision, not merely some revision.
  EXPECT_EQ(indexed_revision(folder), folder.revision());
}

}  // namespace catalog_handlers_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::catalog
// clang-format on

/*
 * These tests run the catalog listing and the reference lookup on a small set of work items that
 * covers both ways of being retired. `SetUp` replaces the fixture's work items with four of its
 * own, and `page` lists them through `object_catalog_entry` at revision 20 unless told otherwise.
 * The tests then follow a cursor from page to page, misuse it, move the project's revision on, and
 * resolve references by key and by id.
 */
#include "store/catalog/object_catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error_details.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::catalog {
namespace {

// The fixture's W1 row has an empty payload; the catalog items here carry their ids.
class ObjectCatalogTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    // Has to come first: the statements below use the store and project that it prepares.
    ProjectStoreTest::SetUp();
    raw_exec("DELETE FROM sessions; DELETE FROM work_items");
    raw_exec(
        fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                    "VALUES('{}','{}','work','supporting','retired.md','markdown','a','fresh',0)",
                    tid("RET"), p_));
    // W1 and W2 are active, while W3 and W4 are retired for different reasons. From W2 on the key
    // differs from the tag, so a lookup by key cannot be mistaken for one by id.
    put("W1", "W1", "SRC");
    put("W2", "A2", "SRC");
    put("W3", "A3", "RET");     // retired source
    put("W4", "A4", "SRC", 0);  // inactive row
  }
  // Puts the same id, key and source in the row's columns and in its JSON payload, from which the
  // catalog takes the object it returns.
  void put(std::string_view tag, const std::string& key, const char* source, int active = 1) {
    raw_exec(testing::insert_work_item_sql(p_, tid(tag), key, tid(source),
                                           testing::work_item_payload(tid(tag), key, tid(source)), active));
  }
  core::Result<CatalogPage> page(CatalogScope scope, uint64_t limit,
                                 const std::optional<CatalogCursor>& cursor = std::nullopt,
                                 CatalogKind kind = CatalogKind::Work, uint64_t revision = 20) {
    return object_catalog_entry(store_, p_, revision, kind, scope, cursor, limit);
  }
  static std::vector<std::string> ids(const CatalogPage& p) {
    std::vector<std::string> out;
    for (const CatalogItem& item : p.items) out.push_back(item.object["id"].get<std::string>());
    return out;
  }
};

TEST_F(ObjectCatalogTest, PagesByIdWithCountsAndCursor) {
  // The values just outside 1..200; the line after the loop checks that 200 itself is accepted.
  for (uint64_t bad : {0, 201})
    EXPECT_EQ(page(CatalogScope::All, bad).error().text, "catalog limit must be 1..200");
  EXPECT_TRUE(page(CatalogScope::All, 200));

  // The limit equals the number of rows, so the extra row that the query asks for is not found and
  // no further page is announced.
  auto exact = page(CatalogScope::All, 4);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(ids(*exact), (std::vector<std::string>{tid("W1"), tid("W2"), tid("W3"), tid("W4")}));
  EXPECT_FALSE(exact->has_more);
  EXPECT_FALSE(exact->next_cursor);
  EXPECT_EQ(exact->total, 4u);
  EXPECT_EQ(exact->items[0].source->id, tid("SRC"));

  // The page holds one item but the total is 2, since it counts all active items, W1 and W2.
  auto first = page(CatalogScope::Active, 1);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(ids(*first), std::vector<std::string>{tid("W1")});
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(first->next_cursor->after_id, tid("W1"));
  EXPECT_EQ(first->total, 2u);
  auto second = page(CatalogScope::Active, 1, first->next_cursor);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(ids(*second), std::vector<std::string>{tid("W2")});
  EXPECT_FALSE(second->has_more);

  auto retired = page(CatalogScope::Retired, 10);
  ASSERT_TRUE(retired);
  // W3's own row is active and only its source is retired, while W4's source is active and its row
  // is not. Both must appear here.
  EXPECT_EQ(ids(*retired), (std::vector<std::string>{tid("W3"), tid("W4")}));
  EXPECT_EQ(retired->total, retired->retired_total);
  EXPECT_FALSE(retired->items[0].active);

  // The cursor was issued for the active scope and its revision is still current, so the scope
  // alone causes the refusal.
  EXPECT_EQ(page(CatalogScope::Retired, 1, first->next_cursor).error().text,
            "cursor belongs to another version, project, kind or scope");
  raw_exec("UPDATE projects SET project_revision=21");
  // Asking for the new revision 21 passes the project check, leaving the cursor's 20 as the
  // conflict.
  auto stale = page(CatalogScope::Active, 1, first->next_cursor, CatalogKind::Work, 21);
  ASSERT_FALSE(stale);
  ASSERT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  const auto* details = stale.error().details<core::RevisionConflictDetails>();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->expected, 20u);
  EXPECT_EQ(details->actual, 21u);
  // Without a cursor the default revision 20 is itself out of date, so this conflict comes from
  // the project check.
  EXPECT_EQ(page(CatalogScope::Active, 1).error().kind, core::ErrorKind::RevisionConflict);
}

TEST_F(ObjectCatalogTest, SourcesAndArtifactsHaveNoSourceJoin) {
  raw_exec(
      fmt::format("INSERT INTO artifacts(id,project_id,artifact_type,locator,sha256,size,mime,revision) "
                  "VALUES('{}','{}','log','a.txt','00',1,'text/plain',1)",
                  tid("A1"), p_));
  // Artifacts have no retired state, so the active scope lists them all, and their items carry no
  // source.
  auto artifacts = page(CatalogScope::Active, 10, std::nullopt, CatalogKind::Artifact);
  ASSERT_TRUE(artifacts) << artifacts.error().display();
  ASSERT_EQ(artifacts->items.size(), 1u);
  EXPECT_TRUE(artifacts->items[0].active);
  EXPECT_FALSE(artifacts->items[0].source);
  EXPECT_EQ(artifacts->items[0].object["locator"], "a.txt");

  auto sources = page(CatalogScope::All, 10, std::nullopt, CatalogKind::Source);
  ASSERT_TRUE(sources) << sources.error().display();
  // The totals do not depend on the limit. RET, added in `SetUp`, is one of the two retired
  // sources; the other and the active one belong to the fixture.
  EXPECT_EQ(sources->active_total, 1u);
  EXPECT_EQ(sources->retired_total, 2u);
}

TEST_F(ObjectCatalogTest, ResolvesOneObjectOrReportsAmbiguity) {
  auto by_id = find_object_kind(store_, p_, core::EntityKind::WorkItem, tid("W2"));
  ASSERT_TRUE(by_id) << by_id.error().display();
  EXPECT_EQ(by_id->record["external_key"], "A2");
  // The row of A3 is active, but its source is retired, so the lookup does not find it.
  EXPECT_EQ(find_object_kind(store_, p_, core::EntityKind::WorkItem, "A3").error().text, "WorkItem A3");
  EXPECT_EQ(find_object_kind(store_, p_, core::EntityKind::Decision, "D1").error().kind,
            core::ErrorKind::Unsupported);
  // Gives W5 a key equal to W1's id. The same reference then matches W1 by id and W5 by key, and
  // neither is preferred.
  put("W5", tid("W1"), "SRC");
  EXPECT_EQ(find_object_kind(store_, p_, core::EntityKind::WorkItem, tid("W1")).error().text,
            "ambiguous WorkItem reference " + tid("W1"));
}

}  // namespace
}  // namespace kiv::store::catalog

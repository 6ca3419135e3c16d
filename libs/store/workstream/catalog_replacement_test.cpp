#include "store/workstream/catalog_replacement.hpp"

#include <gtest/gtest.h>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::workstream {
namespace {

class CatalogReplacementTest : public testing::ProjectStoreTest {
 protected:
  core::Status replace(const std::string& source_tag, std::optional<core::Json> declaration = std::nullopt) {
    return replace_workstream_catalog(store_.connection, p_, tid(source_tag), declaration);
  }
  // The catalog as a workstream ledger left it: source-managed by SRC.
  void make_source_managed() {
    raw_exec("UPDATE workstream_catalogs SET mode='source',source_id='" + tid("SRC") +
             "',source_ref_json='{}'");
  }
};

TEST_F(CatalogReplacementTest, ALedgerWithoutDeclarationsLeavesTheCatalogAsItIs) {
  ASSERT_TRUE(replace("SRC"));  // creates the legacy catalog and gives W1 to "main"
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_catalogs WHERE mode='legacy'"), 1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_ownership"), 1);

  auto declared = replace("SRC", core::Json::object());
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, core::ErrorKind::Unsupported);

  make_source_managed();
  auto dropped = replace("SRC");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text, "the authoritative ledger cannot drop its workstream declaration");
  EXPECT_TRUE(replace("OLD"));  // every active work item has an owner

  raw_exec("DELETE FROM workstream_ownership");
  auto unowned = replace("OLD");
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().text, "new work requires an authoritative workstream binding");
}

}  // namespace
}  // namespace kiv::store::workstream

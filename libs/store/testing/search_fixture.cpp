/*
 * Fills a project store with rows of the searchable kinds by formatting INSERT statements around
 * short tags. The add helpers write through raw_exec, on a connection of its own, while the store
 * helpers query the connection the fixture holds open. SetUp must run first, since the rows refer
 * to the project, work item and session it seeds.
 */
#include "store/testing/search_fixture.hpp"

#include <fmt/format.h>

namespace kiv::store::testing {

// The base inserts W1 with an empty source reference; this update adds the title, the summary and
// a reference to SRC.
void SearchStoreTest::SetUp() {
  ProjectStoreTest::SetUp();
  raw_exec(
      fmt::format("UPDATE work_items SET title='First item',summary='the first work item',"
                  "source_ref_json='{}' WHERE id='{}'",
                  source_ref("SRC"), tid("W1")));
}

// For "SRC" the locator is SRC.md, the same one the base fixture gives that source's row.
std::string SearchStoreTest::source_ref(std::string_view source_tag) const {
  return fmt::format(R"({{"source_id":"{}","locator":"{}.md","source_revision":1,"source_fingerprint":"f"}})",
                     tid(source_tag), source_tag);
}

void SearchStoreTest::add_projected(std::string_view table, std::string_view tag, std::string_view key,
                                    std::string_view title, std::string_view text,
                                    std::string_view source_tag, int active) {
  // These columns exist in all five tables, and their order must match the values below.
  const std::string common =
      "id,project_id,external_key,title,source_id,source_ref_json,source_revision,revision,"
      "active,payload_json,updated_at";
  // Arguments are spliced between single quotes, so none may hold one. Each row gets source
  // revision 1 and revision 3.
  const std::string values = fmt::format("'{}','{}','{}','{}','{}','{}',1,3,{},'{{}}',0", tid(tag), p_, key,
                                         title, tid(source_tag), source_ref(source_tag), active);
  std::string sql;
  if (table == "goals") {
    sql = fmt::format("INSERT INTO goals({},status) VALUES({},'active')", common, values);
  } else if (table == "plans") {
    sql = fmt::format("INSERT INTO plans({},status,summary) VALUES({},'active','{}')", common, values, text);
  } else if (table == "rules") {
    sql = fmt::format("INSERT INTO rules({},text,severity) VALUES({},'{}','hard')", common, values, text);
  } else if (table == "decisions") {
    sql = fmt::format("INSERT INTO decisions({},status,decision) VALUES({},'accepted','{}')", common, values,
                      text);
  } else {
    // A table name that matched no branch above also lands here, as a work item.
    sql = fmt::format("INSERT INTO work_items({},raw_status,status,summary) VALUES({},'ready','ready','{}')",
                      common, values, text);
  }
  raw_exec(sql);
}

void SearchStoreTest::add_evidence(std::string_view tag, std::string_view key, std::string_view type,
                                   std::string_view summary, std::string_view source_tag) {
  // Fills three columns together: source id, source revision and reference. The fragment goes into
  // VALUES without quotes around it, so that NULL stays an SQL NULL and not a text.
  const std::string source = source_tag.empty()
                                 ? std::string("NULL,NULL,NULL")
                                 : fmt::format("'{}',1,'{}'", tid(source_tag), source_ref(source_tag));
  raw_exec(fmt::format(
      "INSERT INTO evidence(id,project_id,work_item_id,external_key,evidence_type,level,summary,locator,"
      "source_id,source_revision,source_ref_json,revision,payload_json) VALUES('{}','{}','{}','{}','{}',"
      "'implemented','{}','loc',{},1,'{{}}')",
      tid(tag), p_, tid("W1"), key, type, summary, source));
}

// The revision is written to the event alone; the project's own row keeps its value.
void SearchStoreTest::add_event(std::string_view tag, std::string_view type, std::string_view summary,
                                std::string_view payload_json, int project_revision) {
  raw_exec(fmt::format(
      "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,payload_json,"
      "project_revision,created_at) VALUES('{}','{}','{}','{}','{}','normal','{}','{}',{},0)",
      tid(tag), p_, tid("W1"), tid("S1"), type, summary, payload_json, project_revision));
}

void SearchStoreTest::store_exec(const std::string& sql) {
  auto done = store_.connection.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().text;
}

int64_t SearchStoreTest::store_int(const std::string& sql) {
  auto value = store_.connection.query_value<int64_t>(sql);
  EXPECT_TRUE(value) << sql << ": " << value.error().text;
  // EXPECT_TRUE records the failure and carries on, so a failed query still needs a value to
  // return.
  return value ? *value : -1;
}

std::string SearchStoreTest::store_text(const std::string& sql) {
  auto value = store_.connection.query_value<std::string>(sql);
  EXPECT_TRUE(value) << sql << ": " << value.error().text;
  return value ? *value : std::string();
}

}  // namespace kiv::store::testing

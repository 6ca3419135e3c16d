/*
 * Checks a row layout end to end on an in-memory database: one column list gives both the SELECT
 * text and the decoding of its result. The fixture stores two rows, and the tests select through
 * the layout and read with read_all or read_first. The failure test spoils one cell of row 1 at a
 * time, expects an error that names the column's position, and restores the row before the next
 * case.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ledger.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::sqlite {
namespace {

// Covers the codecs tried here: ULID text, nullable values, signed and unsigned integers, a strict
// flag, parsed JSON, a list of strings and an optional stored record.
struct Sample {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
  uint64_t revision = 0;
  std::optional<int64_t> ended_at;
  bool active = false;
  core::Json payload;
  std::vector<std::string> tags;
  std::optional<core::SourceRef> source_ref;
};

// The order fixes the indexes that errors report: id is 0, source_ref is 8. An explicit name is
// needed where the table's column is not called like the member.
KIV_ROW_LAYOUT(Sample, sample_row, column<&R::id, AsUlid>(), column<&R::parent_id, AsUlid>(),
               column<&R::name>(), column<&R::revision>(), column<&R::ended_at>(), column<&R::active>(),
               column<&R::payload, JsonText>("payload_json"), column<&R::tags, JsonText>("tags_json"),
               column<&R::source_ref, JsonText>("source_ref_json"));

constexpr std::string_view kRef =
    R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"a.md","source_revision":2,"source_fingerprint":"f",)"
    R"("pointer":null,"start_line":3,"end_line":null,"section_fingerprint":null})";

class RowLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    c_ = std::move(*opened);
    // Untyped columns, so that a test can store a value of any storage class.
    ASSERT_TRUE(
        c_.exec("CREATE TABLE t(k, id, parent_id, name, revision, ended_at, active, payload_json, tags_json, "
                "source_ref_json)"));
    // Row 1 has NULL for parent_id and ended_at, row 2 for source_ref, so the two rows together
    // read each optional column both empty and filled.
    insert(1, "'01ARZ3NDEKTSV4RRFFQ69G5FAV'", "NULL", "'first'", "7", "NULL", "1", "'{\"a\":[1]}'",
           "'[\"x\",\"y\"]'", fmt::format("'{}'", kRef));
    insert(2, "'01BX5ZZKBKACTAV9WEVGEMMVRZ'", "'01ARZ3NDEKTSV4RRFFQ69G5FAV'", "'second'", "0", "-5", "0",
           "'{}'", "'[]'", "NULL");
  }
  // The values are pasted in as SQL, so callers quote texts themselves: `'first'` stores a text,
  // `7` an integer, `NULL` a null.
  void insert(int k, std::string_view id, std::string_view parent, std::string_view name,
              std::string_view revision, std::string_view ended, std::string_view active,
              std::string_view payload, std::string_view tags, std::string_view ref) {
    ASSERT_TRUE(c_.exec(fmt::format("INSERT INTO t VALUES({},{},{},{},{},{},{},{},{},{})", k, id, parent,
                                    name, revision, ended, active, payload, tags, ref)));
  }
  // The column list comes from the layout, so the result's columns stand where its reader looks
  // for them; ordering by k puts row 1 first.
  Statement select(std::string_view where) {
    auto st =
        c_.prepare_uncached(fmt::format("SELECT {} FROM t {} ORDER BY k", sample_row().select_list(), where));
    EXPECT_TRUE(st) << st.error().text;
    return std::move(*st);
  }
  Connection c_;
};

TEST_F(RowLayoutTest, SelectListAndRowsComeFromOneDescription) {
  EXPECT_EQ(sample_row().select_list(),
            "id,parent_id,name,revision,ended_at,active,payload_json,tags_json,source_ref_json");
  EXPECT_EQ(
      sample_row().select_list("t"),
      "t.id,t.parent_id,t.name,t.revision,t.ended_at,t.active,t.payload_json,t.tags_json,t.source_ref_json");

  Statement st = select("");
  auto rows = sample_row().read_all(st);
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  const Sample& first = (*rows)[0];
  EXPECT_EQ(first.id, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_FALSE(first.parent_id);
  EXPECT_EQ(first.name, "first");
  EXPECT_EQ(first.revision, 7u);
  EXPECT_FALSE(first.ended_at);
  EXPECT_TRUE(first.active);
  EXPECT_EQ(first.payload, core::Json::parse(R"({"a":[1]})"));
  EXPECT_EQ(first.tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(first.source_ref);
  EXPECT_EQ(first.source_ref->locator, "a.md");
  EXPECT_EQ(first.source_ref->start_line, std::optional<uint64_t>(3));
  const Sample& second = (*rows)[1];
  EXPECT_EQ(second.parent_id, std::optional<std::string>("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_EQ(second.ended_at, std::optional<int64_t>(-5));
  EXPECT_FALSE(second.active);
  EXPECT_TRUE(second.tags.empty());
  EXPECT_FALSE(second.source_ref);

  Statement none = select("WHERE k=9");
  auto missing = sample_row().read_first(none);
  // Finding no row is a success that holds nothing: the outer result is true, the optional inside
  // it empty.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RowLayoutTest, AFailingColumnIsNamedByItsPosition) {
  struct Case {
    std::string_view column;
    std::string_view value;
    std::string_view error;  // the whole text, or its start when it ends in "…"
  };
  // `not-a-ulid` has 10 characters instead of 26; the ULID starting with 8 has the right length
  // but is too large.
  const Case cases[] = {
      {"id", "'not-a-ulid'", "column 0: invalid ULID: invalid length"},
      {"id", "NULL", "column 0: expected TEXT, found NULL"},
      {"parent_id", "'81ARZ3NDEKTSV4RRFFQ69G5FAV'", "column 1: invalid ULID: value out of range"},
      {"name", "3", "column 2: expected TEXT, found INTEGER"},
      {"revision", "-1", "column 3: negative value -1 for an unsigned field"},
      {"ended_at", "'soon'", "column 4: expected INTEGER, found TEXT"},
      {"active", "2", "column 5: flag value 2 is not 0 or 1"},
      {"payload_json", "'{\"a\":'", "column 6: …"},
      {"tags_json", "'[\"x\",1]'", "column 7: expected a JSON array of strings"},
      {"tags_json", "'{}'", "column 7: expected a JSON array of strings"},
      {"source_ref_json", "'{\"locator\":\"a.md\"}'", "column 8: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} = {}", c.column, c.value));
    ASSERT_TRUE(c_.exec(fmt::format("UPDATE t SET {}={} WHERE k=1", c.column, c.value)));
    Statement st = select("WHERE k=1");
    auto row = sample_row().read_first(st);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, core::ErrorKind::Storage);
    if (c.error.ends_with("…")) {
      // The closing `…` takes several bytes, so its size is measured: `column 6: …` is compared as
      // the prefix `column 6: `.
      EXPECT_TRUE(
          row.error().text.starts_with(c.error.substr(0, c.error.size() - std::string_view("…").size())))
          << row.error().text;
    } else {
      EXPECT_EQ(row.error().text, c.error);
    }
    // The row is made anew so that the next case has one bad column; a value left from this case
    // could otherwise be the one that fails.
    ASSERT_TRUE(c_.exec("DELETE FROM t WHERE k=1"));
    insert(1, "'01ARZ3NDEKTSV4RRFFQ69G5FAV'", "NULL", "'first'", "7", "NULL", "1", "'{}'", "'[]'", "NULL");
  }
}

}  // namespace
}  // namespace kiv::store::sqlite

/*
 * Pins the text forms of the two cursors and of the echoed query, since a cursor printed by one
 * command is handed back to a later one. The cursor tests write a known record, read it back and
 * compare, then feed in altered texts and check how they are refused. The event cursor's reader
 * passes over unknown keys, while the catalog cursor's refuses them.
 */
#include "kiv/common/history_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::cli::inline common {
namespace {
namespace history_records_tests {

constexpr std::string_view kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kEvent = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// Shared by the event cursor tests and the query test; the negative created_at shows that the sign
// survives writing and reading.
const store::catalog::EventCursor kCursor{.project_id = std::string(kProject),
                                          .project_revision = 7,
                                          .created_at = -3,
                                          .event_id = std::string(kEvent)};

// A page prints its cursor as a sorted value; the text line writes it in
// declared order without blanks; a host hands either back.
TEST(EventCursorRecord, BothPrintedFormsReadBack) {
  const std::string text = core::codec::to_text(kCursor);
  EXPECT_EQ(text, R"({"project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_revision":7,"created_at":-3,)"
                  R"("event_id":"01BX5ZZKBKACTAV9WEVGEMMVRZ"})");
  EXPECT_EQ(core::codec::read_text<store::catalog::EventCursor>(text), kCursor);
  // The pretty form differs from the text above in both key order and blanks, yet must give an
  // equal cursor.
  EXPECT_EQ(
      core::codec::read_text<store::catalog::EventCursor>(core::json::pretty(core::codec::to_json(kCursor))),
      kCursor);
}

TEST(EventCursorRecord, ReadingRules) {
  // event_id stands before the numbers here, unlike in the declared order, so the accepted object
  // also shows that members may come in another order.
  const std::string ids =
      R"("project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","event_id":"01BX5ZZKBKACTAV9WEVGEMMVRZ")";
  struct Case {
    std::string text;
    bool reads;
    std::string message;  // part of the reader's message when refused
  };
  // In turn: an unknown key, the array form, a missing member, a repeated member, text after the
  // value, and no JSON at all. The repeat is refused even though both values are -3.
  const std::vector<Case> cases = {
      {"{" + ids + R"(,"project_revision":7,"created_at":-3,"host_note":"x"})", true, ""},
      {R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV",7,-3,"01BX5ZZKBKACTAV9WEVGEMMVRZ"])", true, ""},
      {"{" + ids + R"(,"project_revision":7})", false, "created_at"},
      {"{" + ids + R"(,"project_revision":7,"created_at":-3,"created_at":-3})", false, "duplicate"},
      {"{" + ids + R"(,"project_revision":7,"created_at":-3} x)", false, "trailing"},
      {"not json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cursor = core::codec::read_text<store::catalog::EventCursor>(c.text);
    // Must stop the test on a mismatch, because the branches below take the value or the error
    // according to c.reads.
    ASSERT_EQ(cursor.has_value(), c.reads);
    if (c.reads) {
      EXPECT_EQ(*cursor, kCursor);
    } else {
      EXPECT_EQ(cursor.error().kind, core::ErrorKind::Json);
      // An empty message is found at position 0 of any text, so "not json" is in effect checked by
      // its error kind alone.
      EXPECT_NE(cursor.error().text.find(c.message), std::string::npos) << cursor.error().text;
    }
  }
}

TEST(CatalogCursorRecord, SixMembersReadBackAndNothingElse) {
  const store::catalog::CatalogCursor cursor{.project_id = std::string(kProject),
                                             .project_revision = 9,
                                             .kind = store::catalog::CatalogKind::Work,
                                             .scope = store::catalog::CatalogScope::Retired,
                                             .after_id = std::string(kEvent)};
  const core::Json value = core::codec::to_json(cursor);
  // The version is not set above, so the 1 comes from the record itself. Keys appear in
  // alphabetical order, not in the order of the initializer.
  EXPECT_EQ(
      core::json::compact(value),
      R"({"after_id":"01BX5ZZKBKACTAV9WEVGEMMVRZ","kind":"work","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
      R"("project_revision":9,"scope":"retired","version":1})");
  EXPECT_EQ(read_catalog_cursor(core::json::compact(value)), cursor);

  core::Json seventh = value;
  seventh["note"] = "x";
  // Still six members, so the refusal comes from the value: a cursor takes the kind "work", not
  // the alias "work_item" that the command options accept.
  core::Json work_item = value;
  work_item["kind"] = "work_item";
  for (const core::Json& refused : {seventh, work_item}) {
    auto read = read_catalog_cursor(core::json::compact(refused));
    ASSERT_FALSE(read.has_value()) << core::json::compact(refused);
    EXPECT_EQ(read.error().display(), "invalid input: invalid catalog cursor JSON");
  }
}

TEST(HistoryQueryRecord, BranchFilterEchoesItsScope) {
  store::catalog::EventPageQuery query;
  // A query with nothing set covers any branch, and the echo says so rather than giving null.
  EXPECT_EQ(core::json::compact(history_query_json(query)["branch"]), R"({"scope":"any"})");
  query.branch = store::catalog::BranchFilter::main();
  EXPECT_EQ(core::json::compact(history_query_json(query)["branch"]), R"({"scope":"main"})");
  query.branch = store::catalog::BranchFilter::branch(std::string(kEvent));
  query.cursor = kCursor;
  const core::Json echoed = history_query_json(query);
  EXPECT_EQ(core::json::compact(echoed["branch"]), R"({"id":"01BX5ZZKBKACTAV9WEVGEMMVRZ","scope":"branch"})");
  // The cursor is echoed as a JSON value, not as a text holding JSON.
  EXPECT_EQ(echoed["cursor"], core::codec::to_json(kCursor));
}

}  // namespace history_records_tests
}  // namespace
// clang-format off
}  // namespace kiv::cli::common
// clang-format on

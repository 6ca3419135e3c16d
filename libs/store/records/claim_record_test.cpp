/*
 * Checks the text of a claim refusal, the SQL condition that picks live claims, and the reading of
 * a stored workstream from its positional form. The text checks compare strings and parsed records
 * without a database. The condition is run by SQLite over an in-memory table, so what counts is
 * which rows it selects, not how the condition is worded.
 */
#include "store/records/claim_record.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/codec/record.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/enum_words.hpp"

namespace kiv::store::records {
namespace {

TEST(ClaimRecordText, RefusalListsLiveClaimsWithEveryKey) {
  ClaimRecord held{"01ARZ3NDEKTSV4RRFFQ69G5FAV",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAW",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAX",
                   "01ARZ3NDEKTSV4RRFFQ69G5FAY",
                   "agent \"a\"",
                   std::nullopt,
                   "active",
                   -5,
                   std::nullopt,
                   std::nullopt,
                   1};
  // The copy changes id, branch and expiry alone, so the expected text shows branch_id and
  // expires_at both as null and with a value.
  ClaimRecord leased = held;
  leased.id = "01ARZ3NDEKTSV4RRFFQ69G5FAZ";
  leased.branch_id = "01ARZ3NDEKTSV4RRFFQ69G5FB0";
  leased.expires_at = 90;
  core::Error refusal = claims_conflict({held, leased});
  EXPECT_EQ(refusal.kind, core::ErrorKind::ClaimConflict);
  // Comparing the whole text fixes the key order, the compact spacing, the escaped quotes in
  // agent_id and the explicit null of an absent value.
  EXPECT_EQ(
      refusal.text,
      R"([{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW",)"
      R"("work_item_id":"01ARZ3NDEKTSV4RRFFQ69G5FAX","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAY",)"
      R"("agent_id":"agent \"a\"","branch_id":null,"status":"active","acquired_at":-5,"expires_at":null,)"
      R"("released_at":null,"revision":1},)"
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAZ","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAW",)"
      R"("work_item_id":"01ARZ3NDEKTSV4RRFFQ69G5FAX","session_id":"01ARZ3NDEKTSV4RRFFQ69G5FAY",)"
      R"("agent_id":"agent \"a\"","branch_id":"01ARZ3NDEKTSV4RRFFQ69G5FB0","status":"active",)"
      R"("acquired_at":-5,"expires_at":90,"released_at":null,"revision":1}])");
  // No claims still give a JSON array, never an empty text.
  EXPECT_EQ(claims_conflict({}).text, "[]");
}

TEST(ClaimRecordText, StoredWorkstreamReadsFromEitherForm) {
  using core::workstream::Workstream;
  // Members stand by position, and the state is a one-key object holding null instead of a bare
  // word; it must still read as Paused.
  const char* array_form = R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","P","k","t",{"paused":null},2,["g"],[]])";
  auto read = core::codec::read_text<Workstream>(array_form);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->state, core::workstream::WorkstreamState::Paused);
  EXPECT_EQ(read->goal_keys, std::vector<std::string>{"g"});
  // Four elements stop before the state, so the read fails instead of filling in a default.
  auto short_array = core::codec::read_text<Workstream>(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","P","k","t"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().kind, core::ErrorKind::Json);
}

// The live-claim condition keeps exactly the active, unreleased claims with no expiry or one after now, with
// its columns unqualified or taken from an alias.
TEST(LiveClaimCondition, KeepsOnlyClaimsThatHoldTheirWorkNow) {
  auto opened = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  sqlite::Connection& c = *opened;
  // With now = 10, row 1 has no expiry and row 2 ends at 11, so both hold. Row 3 ends at exactly
  // 10 and is already over, row 4 is active but released, rows 5 and 6 have other statuses, and
  // row 7 shows that the status word is matched by case.
  ASSERT_TRUE(
      c.exec("CREATE TABLE claims(k, status, released_at, expires_at);"
             "INSERT INTO claims VALUES(1,'active',NULL,NULL),(2,'active',NULL,11),(3,'active',NULL,10),"
             "(4,'active',5,NULL),(5,'released',5,NULL),(6,'expired',NULL,NULL),(7,'Active',NULL,NULL)"));
  for (const std::string_view alias : {"", "c"}) {
    // The table is named c in both rounds, so plain and qualified columns both resolve. The inner
    // ORDER BY sorts the keys before they are joined.
    auto rows =
        c.query(fmt::format("SELECT group_concat(k) FROM (SELECT k FROM claims c WHERE {} ORDER BY k)",
                            live_claim_condition("?1", alias)),
                int64_t{10});
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(*rows->get<std::string>(0), "1,2") << alias;
  }
  EXPECT_EQ(sqlite::quoted_words({core::ClaimStatus::Released, core::ClaimStatus::Active}),
            "'released','active'");
}

}  // namespace
}  // namespace kiv::store::records

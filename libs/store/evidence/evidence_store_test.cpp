/*
 * Records evidence through a fixture store that holds one work item, W1, then reads it back and
 * judges its currency. Each test starts at project revision 20 and passes the expected revision by
 * hand. A successful write raises it by one, so adding or moving a write shifts the numbers of
 * those after it. Refusals are checked by kind and text, and raw SQL counts show what really
 * reached the tables.
 */
#include "store/evidence/evidence_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::evidence {
namespace {

// Both constants are lower case because the tests feed in upper-case forms ('A' times 64, 'B'
// times 40) and expect them to match these.
const std::string kSha(64, 'a');
const std::string kGit(40, 'b');

class EvidenceTest : public testing::ProjectStoreTest {
 protected:
  // The row goes in by raw SQL and not through a store write, so the project still stands at
  // revision 20 when a test begins. Its source, SRC, is the one whose freshness the currency test
  // changes.
  void SetUp() override {
    ProjectStoreTest::SetUp();
    raw_exec(testing::insert_work_item_sql(p_, tid("W1"), "W1", tid("SRC"),
                                           testing::work_item_payload(tid("W1"), "W1", tid("SRC"))));
  }
  // Passes every check as it stands: a verified level with all four bindings (sha256, source_sha,
  // command, verified_at). A test then spoils one aspect, so a refusal has a single cause.
  static EvidenceDraft draft(std::string key) {
    return EvidenceDraft{.external_key = std::move(key),
                         .work_item_key = "W1",
                         .evidence_type = "test",
                         .level = core::EvidenceLevel::LocallyVerified,
                         .summary = "unit tests pass",
                         .locator = "reports/unit.xml",
                         .sha256 = kSha,
                         .source_sha = kGit,
                         .command = "ctest",
                         .scope = {"W1"},
                         .branch_id = std::nullopt,
                         .verified_at = 5};
  }
  // No project filter is given, so this relies on the fixture holding a single project.
  uint64_t revision() { return static_cast<uint64_t>(raw_int("SELECT project_revision FROM projects")); }
  int64_t evidence_rows() { return raw_int("SELECT count(*) FROM evidence"); }
};

TEST_F(EvidenceTest, RecordsVerifiedEvidenceWithItsEventAndLowerCaseHashes) {
  auto d = draft("EV-1");
  d.sha256 = std::string(64, 'A');
  auto written = record_evidence(store_, p_, 20, d);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->value.sha256, kSha);
  EXPECT_EQ(written->value.work_item_id, tid("W1"));
  EXPECT_EQ(written->event.event_type, "evidence.recorded");
  EXPECT_EQ(written->event.project_revision, 21u);
  EXPECT_EQ(written->event.work_item_id, tid("W1"));
  EXPECT_EQ(written->event.payload.at("evidence_id"), written->value.id);
  EXPECT_EQ(written->event.payload.at("level"), "locally_verified");
  // The comparison is case-sensitive, so a count of 1 shows that the row itself holds the
  // lower-case hash, not just the returned value.
  EXPECT_EQ(raw_int("SELECT count(*) FROM evidence WHERE sha256='" + kSha + "'"), 1);

  auto by_key = find_visible_evidence(store_.connection, p_, "EV-1");
  ASSERT_TRUE(by_key) << by_key.error().display();
  EXPECT_EQ(by_key->evidence, written->value);
  EXPECT_EQ(by_key->project_revision, 21u);
  auto by_id = latest_visible_evidence(store_.connection, p_, written->value.id);
  ASSERT_TRUE(by_id);
  // The id is no key: a lookup by id only never matches an external key.
  auto missing = latest_visible_evidence(store_.connection, p_, "EV-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::EvidenceMissing);

  // Revision 21 is the right one here, so the refusal can come only from the reused key. The
  // project must still be at 21 afterwards.
  auto again = record_evidence(store_, p_, 21, draft("EV-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(again.error().text, "evidence key EV-1 already exists; append a new record");
  EXPECT_EQ(revision(), 21u);
}

TEST_F(EvidenceTest, RefusedDraftsLeaveNothingBehind) {
  struct Case {
    const char* name;
    void (*change)(EvidenceDraft&);
    core::ErrorKind kind;
    const char* text;
  };
  // The hash cases fail for different reasons under one text: 63 characters is too short, while
  // forty 'g' have the right length but are not hexadecimal. The last two drafts satisfy the
  // draft's own rules and are refused for what the store holds.
  const Case cases[] = {
      {"unverified bindings",
       [](EvidenceDraft& d) {
         d.sha256.reset();
         d.source_sha.reset();
         // A blank command counts as a missing binding, just like an unset one.
         d.command = " ";
         d.verified_at.reset();
       },
       core::ErrorKind::EvidenceMissing,
       "verified evidence is missing bindings: sha256, source_sha, command, verified_at"},
      {"short sha", [](EvidenceDraft& d) { d.sha256 = std::string(63, 'a'); }, core::ErrorKind::InvalidInput,
       "evidence hashes must be full hexadecimal hashes"},
      {"bad git id", [](EvidenceDraft& d) { d.source_sha = std::string(40, 'g'); },
       core::ErrorKind::InvalidInput, "evidence hashes must be full hexadecimal hashes"},
      {"blank scope",
       [](EvidenceDraft& d) {
         // One blank entry spoils the whole scope, even beside a valid one.
         d.scope = {"W1", " "};
       },
       core::ErrorKind::InvalidInput,
       "evidence requires an external key, type, summary, report locator and nonempty scope"},
      {"blank locator", [](EvidenceDraft& d) { d.locator = "\t"; }, core::ErrorKind::InvalidInput,
       "evidence requires an external key, type, summary, report locator and nonempty scope"},
      {"negative time", [](EvidenceDraft& d) { d.verified_at = -1; }, core::ErrorKind::InvalidInput,
       "verified_at cannot be negative"},
      {"unknown work", [](EvidenceDraft& d) { d.work_item_key = "NOPE"; }, core::ErrorKind::NotFound,
       "WorkItem NOPE"},
      {"inactive branch", [](EvidenceDraft& d) { d.branch_id = std::string(26, 'B'); },
       core::ErrorKind::NotFound, "active branch BBBBBBBBBBBBBBBBBBBBBBBBBB"},
  };
  for (const auto& c : cases) {
    auto d = draft("EV-X");
    c.change(d);
    auto r = record_evidence(store_, p_, 20, d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
  }
  // Unverified levels need no bindings.
  auto d = draft("EV-D");
  d.level = core::EvidenceLevel::Designed;
  d.sha256.reset();
  d.command.reset();
  // Still expects revision 20, which holds only if none of the refused drafts above moved it.
  ASSERT_TRUE(record_evidence(store_, p_, 20, d));
  // The key is new and the draft valid, but the write of EV-D has taken the project to 21, so only
  // the outdated revision can refuse it.
  auto stale = record_evidence(store_, p_, 20, draft("EV-2"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(evidence_rows(), 1);
  EXPECT_EQ(revision(), 21u);
}

TEST_F(EvidenceTest, CurrencyJudgesOnlyTheWorkItemsEvidence) {
  ASSERT_TRUE(record_evidence(store_, p_, 20, draft("EV-1")));
  // EV-2 has no work item and its scope names only W9, so it must not show up for W1.
  auto other = draft("EV-2");
  other.work_item_key.reset();
  other.scope = {"W9"};
  ASSERT_TRUE(record_evidence(store_, p_, 21, other));
  // EV-3 has no work item either, but the scope "*" makes it count for W1. Its different source
  // SHA then makes it Historical instead of Current.
  auto wide = draft("EV-3");
  wide.work_item_key.reset();
  wide.scope = {"*"};
  wide.source_sha = std::string(40, 'c');
  ASSERT_TRUE(record_evidence(store_, p_, 22, wide));

  // The upper-case form of kGit, which must still match the SHA that EV-1 was recorded with.
  auto upper_git = std::string(40, 'B');
  auto assessed = evidence_currency_for_work(store_.connection, p_, "W1", upper_git, std::nullopt);
  ASSERT_TRUE(assessed) << assessed.error().display();
  ASSERT_EQ(assessed->size(), 2u);
  EXPECT_EQ((*assessed)[0].row.evidence.external_key, "EV-1");
  EXPECT_EQ((*assessed)[0].currency, core::query::EvidenceCurrency::Current);
  EXPECT_EQ((*assessed)[1].row.evidence.external_key, "EV-3");
  EXPECT_EQ((*assessed)[1].currency, core::query::EvidenceCurrency::Historical);

  // A stale work source makes current evidence unknown and says why.
  raw_exec("UPDATE sources SET freshness='stale' WHERE id='" + tid("SRC") + "'");
  assessed = evidence_currency_for_work(store_.connection, p_, "W1", upper_git, std::nullopt);
  ASSERT_TRUE(assessed);
  EXPECT_EQ((*assessed)[0].currency, core::query::EvidenceCurrency::Unknown);
  EXPECT_EQ((*assessed)[0].reasons, std::vector<std::string>{"evidence association source is not fresh"});

  // A SHA that is not full length fails the whole call, instead of marking each record as not
  // matching.
  auto bad = evidence_currency_for_work(store_.connection, p_, "W1", std::string("abc"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "evidence currency requires a full source SHA");
}

}  // namespace
}  // namespace kiv::store::evidence

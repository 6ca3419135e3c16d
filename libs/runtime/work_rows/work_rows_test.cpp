/*
 * Checks the row builders on records made in memory, with no store or project behind them. Two
 * helpers fill in source references and evidence assessments, and a third lists a row's keys so
 * that a missing or an extra key fails the comparison. Most checks read single members of a row,
 * while the dependency test compares the whole printed text. Summaries are checked through the
 * rows, so these tests also depend on the rules of the shared summary text.
 */
#include "runtime/work_rows/work_rows.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace kiv::runtime::work_rows {
namespace {

using core::Json;
using store::evidence::DecisionApplicability;
using store::evidence::EvidenceCurrencyAssessment;

// Only the locator and the revision vary, being the two members the tests look at; the others are
// the same in each reference.
core::SourceRef source_ref(std::string locator, uint64_t revision) {
  return core::SourceRef{.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                         .locator = std::move(locator),
                         .source_revision = revision,
                         .source_fingerprint = "sha256:f",
                         .pointer = "/x",
                         .start_line = 1,
                         .end_line = 2};
}

// `row.source` is not set here, so evidence built this way takes the path in evidence_groups where
// no source freshness is known.
EvidenceCurrencyAssessment assessed(std::string key, std::string locator, std::string summary,
                                    std::optional<std::string> source_sha) {
  EvidenceCurrencyAssessment out;
  out.row.evidence.external_key = std::move(key);
  out.row.evidence.locator = std::move(locator);
  out.row.evidence.summary = std::move(summary);
  out.row.evidence.source_sha = std::move(source_sha);
  out.row.evidence.level = core::EvidenceLevel::Implemented;
  out.missing_bindings = {"sha256", "command"};
  out.reasons = {"both recorded and requested source SHA are needed to determine currency"};
  out.currency = core::query::EvidenceCurrency::Unknown;
  return out;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

TEST(EvidenceRows, EveryKeyAlwaysPresentAndTheSummaryScreened) {
  const std::string long_summary(300, 'x');
  struct Case {
    const char* name;
    std::string summary;
    std::optional<std::string> source_sha;
    Json shown_summary;
    Json shown_sha;
  };
  // Runs of spaces and tabs become one space. The 300 characters are cut to 239 plus the ellipsis,
  // 240 characters in all, though the ellipsis takes three bytes in UTF-8. In the last case the
  // harmless words around the password go as well, since the text is withheld whole.
  const Case cases[] = {
      {"no source SHA", "Ran   the\ttests", std::nullopt, "Ran the tests", nullptr},
      {"a source SHA", "ok", std::string(40, 'a'), "ok", std::string(40, 'a')},
      {"a long summary", long_summary, std::nullopt, std::string(239, 'x') + "…", nullptr},
      {"a secret", "login with password=hunter2 please", std::nullopt, "[sensitive content withheld]",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EvidenceCurrencyAssessment> evidence = {
        assessed("E-1", "r.txt", c.summary, c.source_sha)};
    const Json rows = evidence_rows(evidence);
    // ASSERT stops the test here if the row is missing, before `rows[0]` is used.
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    EXPECT_EQ(keys_of(row),
              (std::vector<std::string>{"currency", "external_key", "level", "locator", "missing_bindings",
                                        "reasons", "source_sha", "summary"}));
    EXPECT_EQ(row["summary"], c.shown_summary);
    EXPECT_EQ(row["source_sha"], c.shown_sha);
    EXPECT_EQ(row["currency"], "unknown");
    EXPECT_EQ(row["level"], "implemented");
    // The bindings keep the order they were given in; sorted, `command` would come first.
    EXPECT_EQ(row["missing_bindings"], (Json{"sha256", "command"}));
  }
}

TEST(EvidenceRows, GroupsFollowTheLocatorsByteOrderAndRowsKeepTheListOrder) {
  // The list is out of order by key and by locator, and b.txt occurs twice with a.txt between, so
  // sorting the rows or grouping only neighbours would show.
  const std::vector<EvidenceCurrencyAssessment> evidence = {assessed("E-2", "b.txt", "two", std::nullopt),
                                                            assessed("E-1", "a.txt", "one", std::nullopt),
                                                            assessed("E-3", "b.txt", "three", std::nullopt)};
  const Json rows = evidence_rows(evidence);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["external_key"], "E-2");
  EXPECT_EQ(rows[1]["external_key"], "E-1");

  const Json groups = evidence_groups(evidence);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["locator"], "a.txt");
  ASSERT_EQ(groups[1]["records"].size(), 2u);
  EXPECT_EQ(groups[1]["locator"], "b.txt");
  // Inside a group the records keep their order from the list: E-2 stays ahead of E-3.
  EXPECT_EQ(groups[1]["records"][0]["external_key"], "E-2");
  EXPECT_EQ(groups[1]["records"][1]["external_key"], "E-3");
  EXPECT_TRUE(groups[1]["records"][0]["source_sha"].is_null());
  // No evidence gives an empty array and not null, so a reader can loop over the groups without a
  // test.
  EXPECT_TRUE(evidence_groups({}).is_array());
  EXPECT_TRUE(evidence_groups({}).empty());
}

TEST(DecisionRows, TheSummaryIsTheStatementsExcerptAndTheRelevanceItsName) {
  DecisionApplicability applies;
  applies.decision.record.meta.external_key = "ADR-1";
  applies.decision.record.meta.source_ref = source_ref("adr/0001.md", 4);
  // The title differs from the statement, so a row that took its summary from the title would fail
  // below.
  applies.decision.record.title = "Use A";
  applies.decision.record.decision = "We   use A.";
  applies.applicability = core::query::RuleApplicability::Applicable;
  // Copied after the shared members are set, so the second decision differs only in key,
  // statement, reasons and applicability.
  DecisionApplicability doubtful = applies;
  doubtful.decision.record.meta.external_key = "ADR-2";
  doubtful.decision.record.decision = "token: password=hunter2";
  doubtful.reasons = {"decision source is not fresh"};
  doubtful.applicability = core::query::RuleApplicability::Unknown;

  const std::vector<DecisionApplicability> decisions = {applies, doubtful};
  const Json rows = decision_rows(decisions);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"external_key", "reasons", "relevance", "source_ref", "summary"}));
  EXPECT_EQ(rows[0]["summary"], "We use A.");
  EXPECT_EQ(rows[0]["relevance"], "applicable");
  // A decision without reasons still prints the key, with an empty array.
  EXPECT_EQ(rows[0]["reasons"], Json::array());
  EXPECT_EQ(rows[0]["source_ref"]["locator"], "adr/0001.md");
  EXPECT_EQ(rows[0]["source_ref"]["source_revision"], 4);
  EXPECT_EQ(rows[1]["summary"], "[sensitive content withheld]");
  EXPECT_EQ(rows[1]["relevance"], "unknown");
  EXPECT_EQ(rows[1]["reasons"], (Json{"decision source is not fresh"}));
}

TEST(DependencyRows, StatusRevisionsAndTheFreshnessOfEachDependencysSource) {
  auto stale = std::make_shared<store::records::Source>();
  stale->freshness = core::SourceFreshness::Stale;
  auto fresh = std::make_shared<store::records::Source>();
  fresh->freshness = core::SourceFreshness::Fresh;
  // Each item has different numbers for its own revision and its source's, such as 3 and 7, so
  // swapping the two columns would fail. Both items get a source because the builder dereferences
  // it.
  std::vector<store::projection::ProjectedWorkItem> items(2);
  items[0].record.meta.external_key = "W-2";
  items[0].record.meta.revision = 3;
  items[0].record.meta.source_ref = source_ref("work.yaml", 7);
  items[0].record.status = core::WorkStatus::InProgress;
  items[0].source = stale;
  items[1].record.meta.external_key = "W-3";
  items[1].record.meta.revision = 1;
  items[1].record.meta.source_ref = source_ref("work.yaml", 8);
  items[1].record.status = core::WorkStatus::Completed;
  items[1].source = fresh;

  // The items are moved into the pooled list that the builder takes, so `items` is not used after
  // this line.
  const Json rows = dependency_rows(store::work::PooledList(std::move(items)));
  // Comparing the compact text also fixes what member checks would miss: the order of keys in a
  // row, numbers printed without quotes, and the rows in list order.
  EXPECT_EQ(core::json::compact(rows),
            "[{\"external_key\":\"W-2\",\"freshness\":\"stale\",\"revision\":3,\"source_revision\":7,"
            "\"status\":\"in_progress\"},{\"external_key\":\"W-3\",\"freshness\":\"fresh\",\"revision\":1,"
            "\"source_revision\":8,\"status\":\"completed\"}]");
  // A default-made list holds no items and gives an empty array.
  EXPECT_EQ(dependency_rows({}), Json::array());
}

}  // namespace
}  // namespace kiv::runtime::work_rows

#include "store/evidence/decision_applicability.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/testing/projected_rows.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::evidence {
namespace {

class DecisionApplicabilityTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    raw_exec(
        testing::insert_work_item_sql(p_, tid("W1"), "W1", tid("SRC"),
                                      testing::work_item_payload(tid("W1"), "W1", tid("SRC"), "ready", 1)));
    decision("D1", "accepted", R"(["W1"])", "[]");
    decision("D2", "accepted", "[]", R"(["src/"])");
    decision("D3", "accepted", "[]", R"(["docs/"])");
    decision("D4", "accepted", "[]", "[]");
    decision("D5", "proposed", R"(["*"])", "[]");
  }
  // A ready work item whose own paths are `paths` (a JSON list).
  void item(const std::string& key, const std::string& paths) {
    std::string payload = testing::work_item_payload(tid(key), key, tid("SRC"), "ready", 0);
    payload.replace(payload.find("\"paths\":[]"), std::string_view("\"paths\":[]").size(),
                    "\"paths\":" + paths);
    raw_exec(testing::insert_work_item_sql(p_, tid(key), key, tid("SRC"), payload));
    raw_exec(fmt::format("UPDATE work_items SET paths_json='{}' WHERE id='{}'", paths, tid(key)));
  }
  // The items judged at once give each the verdicts it gets judged alone.
  void expect_judged_as_alone(const std::vector<std::string>& keys) {
    std::vector<projection::ProjectedWorkItem> rows;
    for (const std::string& key : keys) {
      auto row = projection::find_projected_work_item(store_.connection, p_, key);
      ASSERT_TRUE(row) << key;
      rows.push_back(std::move(*row));
    }
    std::vector<const projection::ProjectedWorkItem*> items;
    for (const auto& row : rows) items.push_back(&row);
    auto all = decision_applicability_for_items(store_.connection, p_, items);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->verdicts.size(), keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      auto one = decision_applicability_for_work(store_.connection, p_, keys[k]);
      ASSERT_TRUE(one);
      const auto& verdicts = all->verdicts[k];
      ASSERT_EQ(verdicts.size(), one->size()) << keys[k];
      for (size_t i = 0; i < verdicts.size(); ++i) {
        EXPECT_EQ(all->decisions[verdicts[i].first].record.meta.external_key,
                  (*one)[i].decision.record.meta.external_key);
        EXPECT_EQ(verdicts[i].second.reasons, (*one)[i].reasons) << keys[k];
        EXPECT_EQ(verdicts[i].second.applicability, (*one)[i].applicability) << keys[k];
      }
    }
  }
  // What an item gets, decision by decision: one applies ("+"), is in doubt for the item's paths ("?") or
  // its own ("!").
  std::string verdicts_of(const std::string& key) {
    auto listed = decision_applicability_for_work(store_.connection, p_, key);
    EXPECT_TRUE(listed) << key;
    std::string got;
    for (const auto& entry : listed ? *listed : std::vector<DecisionApplicability>{}) {
      const bool of_item = !entry.reasons.empty() && entry.reasons[0].starts_with(kUnknownWorkPathsPrefix);
      got += fmt::format("{}{}{}", got.empty() ? "" : " ", entry.decision.record.meta.external_key,
                         entry.reasons.empty() ? "+"
                         : of_item             ? "?"
                                               : "!");
    }
    return got;
  }
  void decision(const char* key, const char* status, const char* keys, const char* paths,
                const char* source = "SRC", const char* id_tag = nullptr) {
    const std::string id = tid(id_tag ? id_tag : key);
    const std::string payload = fmt::format(
        R"({{"id":"{}","external_key":"{}","revision":1,"source_ref":{{"source_id":"{}","locator":"d.md",)"
        R"("source_revision":1,"source_fingerprint":"sha256:00","pointer":null,"start_line":1,"end_line":2,)"
        R"("section_fingerprint":null}},"title":"t","status":"{}","raw_status":"{}","decision":"d",)"
        R"("rationale":"r","affected_keys":{},"paths":{}}})",
        id, key, tid(source), status, status, keys, paths);
    raw_exec(fmt::format(
        "INSERT INTO decisions(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,status,decision) VALUES('{}','{}','{}','{}','{{}}',1,1,'{}',0,'{}','d')",
        id, p_, key, tid(source), payload, status));
  }
};

TEST_F(DecisionApplicabilityTest, AcceptedDecisionsApplyByKeyOrPathAndUndeclaredOnesAreUnknown) {
  auto listed = decision_applicability_for_work(store_.connection, p_, "W1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].decision.record.meta.external_key, "D1");
  EXPECT_EQ((*listed)[0].applicability, core::query::RuleApplicability::Applicable);
  EXPECT_EQ((*listed)[1].decision.record.meta.external_key, "D2");
  EXPECT_EQ((*listed)[1].applicability, core::query::RuleApplicability::Applicable);
  EXPECT_EQ((*listed)[2].decision.record.meta.external_key, "D4");
  EXPECT_EQ(
      (*listed)[2].reasons,
      std::vector<std::string>{"decision applicability is not declared; add to the decision's front matter "
                               "the keys of the work it governs (affected_keys: [\"KEY\"]) or the files it "
                               "governs (paths: [\"src/**\"]); affected_keys: [\"*\"] (every work item) puts "
                               "its whole statement in every work context"});

  // Paths that name a broad area make the path-scoped decisions they can meet unknown; the reason names the
  // entry, what the comparison takes instead and how to tell whether the decision governs the work. D3's
  // docs/ cannot meet src/*: it is left out.
  auto broad =
      check_decision_applicability(store_.connection, p_, "W1", std::vector<std::string>{"src/*"}, false);
  ASSERT_TRUE(broad);
  ASSERT_EQ(broad->size(), 3u);
  EXPECT_EQ((*broad)[1].decision.record.meta.external_key, "D2");
  EXPECT_EQ((*broad)[1].reasons,
            std::vector<std::string>{
                "work paths are unknown or describe a broad area; the requested paths entry \"src/*\" is a "
                "pattern, and a decision's paths are compared only with file paths: request the files the "
                "work changes, or add \"W1\" to the affected_keys of this decision if a file the work "
                "changes matches its paths entry \"src/\""});
  EXPECT_EQ((*broad)[2].decision.record.meta.external_key, "D4");

  auto by_id = find_decision_key(store_.connection, p_, tid("D2"));
  ASSERT_TRUE(by_id) << by_id.error().display();
  EXPECT_EQ(by_id->record.meta.external_key, "D2");
  auto missing = find_decision_key(store_.connection, p_, "D9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "decision D9");
}

// A work item whose own paths are a pattern: every path-scoped decision its pattern can meet is in doubt for
// it, each naming the item, its entry, the two forms the comparison takes and the decision's own path to
// tell by; one whose paths no file of the pattern can match (D3's docs/) is left out. The undeclared
// decision's repair no longer offers paths, which could not be compared with that item. The judgement of
// many items at once says the same.
TEST_F(DecisionApplicabilityTest, PatternPathsOfAWorkItemAreNamedWithTheFormsTheComparisonTakes) {
  item("W2", R"(["src/api/**"])");

  auto listed = decision_applicability_for_work(store_.connection, p_, "W2");
  ASSERT_TRUE(listed) << listed.error().display();
  const std::string unknown =
      "work paths are unknown or describe a broad area; work item W2's paths entry \"src/api/**\" is a "
      "pattern, and a decision's paths are compared only with file paths: list the files W2 changes in its "
      "paths, or add \"W2\" to the affected_keys of this decision if a file W2 changes matches its paths "
      "entry \"src/\"";
  const std::string undeclared =
      "decision applicability is not declared; add to the decision's front matter the keys of the work it "
      "governs (affected_keys: [\"KEY\"]; not paths: a decision's paths are compared only with file paths, "
      "which the paths of work item W2 are not); affected_keys: [\"*\"] (every work item) puts its whole "
      "statement in every work context";
  std::vector<std::pair<std::string, std::vector<std::string>>> expected = {{"D2", {unknown}},
                                                                            {"D4", {undeclared}}};
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& entry : *listed) got.emplace_back(entry.decision.record.meta.external_key, entry.reasons);
  EXPECT_EQ(got, expected);

  // Both items judged at once, as each alone.
  expect_judged_as_alone({"W1", "W2"});
}

// Many items judged at once share what one judgement learns of a decision path (compiled once, matched once
// per item, met once per pattern): two decisions of one path, items of one pattern, a folder, files inside
// and outside the paths, and a path the comparison refuses. Each item still gets what it gets alone.
TEST_F(DecisionApplicabilityTest, ItemsJudgedAtOnceShareTheirDecisionPathsAndPatterns) {
  decision("D6", "accepted", "[]", R"(["src/"])");
  decision("D7", "accepted", "[]", R"(["src/api/*.go","docs/"])");
  decision("D8", "accepted", "[]", R"(["src/["])");
  item("W3", R"(["src/api/**"])");
  item("W4", R"(["src/api/**"])");
  item("W5", R"(["docs/"])");
  item("W6", R"(["src/api/a.go"])");
  item("W7", R"(["docs/x.md","lib/y.go"])");
  item("W8", R"(["src/api/**","/abs"])");
  item("W9", R"(["lib/y.go"])");
  expect_judged_as_alone({"W3", "W6", "W4", "W5", "W9", "W7", "W8", "W1"});

  struct Case {
    std::string key;
    std::string verdicts;
  };
  for (const Case& c : std::vector<Case>{{"W3", "D2? D4! D6? D7? D8?"},
                                         {"W5", "D3? D4! D7? D8?"},
                                         {"W6", "D2+ D4! D6+ D7+ D8!"},
                                         {"W8", "D2? D3? D4! D6? D7? D8?"},
                                         {"W9", "D4! D8!"}})
    EXPECT_EQ(verdicts_of(c.key), c.verdicts) << c.key;
}

// Many items judged at once find the decisions naming each of them once: "*" among a decision's keys, with
// other keys or alone, names every item; a key a decision repeats, or that two decisions name, names its
// item for each; a decision that is not accepted names none.
TEST_F(DecisionApplicabilityTest, ItemsJudgedAtOnceFindTheDecisionsNamingThem) {
  decision("D9", "accepted", R"(["W3","W5","W3"])", "[]");
  decision("DA", "accepted", R"(["*"])", "[]");
  decision("DB", "accepted", R"(["W9","*"])", "[]");
  decision("DC", "proposed", R"(["W9"])", "[]");
  decision("DD", "accepted", R"(["W5"])", R"(["lib/"])");
  item("W3", R"(["src/api/**"])");
  item("W5", R"(["docs/"])");
  item("W9", R"(["lib/y.go"])");
  expect_judged_as_alone({"W9", "W3", "W1", "W5"});
  struct Case {
    std::string key;
    std::string verdicts;
  };
  for (const Case& c : std::vector<Case>{{"W1", "D1+ D2+ D4! DA+ DB+"},
                                         {"W3", "D2? D4! D9+ DA+ DB+"},
                                         {"W5", "D3? D4! D9+ DA+ DB+ DD+"},
                                         {"W9", "D4! DA+ DB+ DD+"}})
    EXPECT_EQ(verdicts_of(c.key), c.verdicts) << c.key;
}

// A decision document is named by its path in the project as well: the key of a
// decision keyed by its file's URL, or the document of one with an id of its own.
TEST_F(DecisionApplicabilityTest, ADecisionIsFoundByItsDocumentsPathInTheProject) {
  const std::string root = fmt::format("/root/{}", p_);
  for (const char* tag : {"ADR1", "ADR2"})
    raw_exec(
        fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                    "VALUES('{}','{}','decisions','primary','file://{}/docs/adr/{}%20x.md','markdown',"
                    "'markdown-directory-v1','fresh',1)",
                    tid(tag), p_, root, tag));
  const std::string url = fmt::format("file://{}/docs/adr/ADR1%20x.md", root);
  decision(url.c_str(), "accepted", R"(["*"])", "[]", "ADR1", "DADR1");
  decision("ADR-2", "accepted", R"(["*"])", "[]", "ADR2", "DADR2");

  struct Case {
    std::string reference;
    std::string key;  // empty: not found
  };
  for (const Case& c : std::vector<Case>{{"docs/adr/ADR1 x.md", url},
                                         {"./docs/adr/ADR1 x.md", url},
                                         {url, url},
                                         {"docs/adr/ADR2 x.md", "ADR-2"},
                                         {"ADR-2", "ADR-2"},
                                         {"docs/adr/ADR9 x.md", ""},
                                         {"../docs/adr/ADR1 x.md", ""}}) {
    auto found = find_decision_key(store_.connection, p_, c.reference);
    if (c.key.empty()) {
      ASSERT_FALSE(found) << c.reference;
      EXPECT_EQ(found.error().text, "decision " + c.reference);
      continue;
    }
    ASSERT_TRUE(found) << c.reference << ": " << found.error().display();
    EXPECT_EQ(found->record.meta.external_key, c.key) << c.reference;
  }
}

}  // namespace
}  // namespace kiv::store::evidence

#include "context/rules/rule_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "context/testing/fake_context_reads.hpp"
#include "context/testing/project_ids.hpp"
#include "core/codec/record.hpp"

namespace kiv::context::rules {
namespace {

using testing::make_rule;
using testing::make_source;
using testing::make_work_item;

using testing::kProject;
constexpr const char* kWork = "01HZX3V8K9Q2M4N6P7R8S9T0VB";
constexpr const char* kRulesSource = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
constexpr const char* kLedgerSource = "01HZX3V8K9Q2M4N6P7R8S9T0S2";

class RulesFixture : public ::testing::Test {
 protected:
  testing::FakeContextReads store;
  values::SourceRecord rules_source = make_source(kRulesSource, "rules");
  values::SourceRecord ledger = make_source(kLedgerSource, "ledger");

  void SetUp() override {
    store.project = {kProject, "demo", "Demo", "/p", std::nullopt, 5};
    store.sources = {ledger, rules_source};
    store.work_items = {make_work_item(kWork, "W-1", core::WorkStatus::InProgress, ledger, 5)};
  }
  void add_rule(const char* id, const char* key, std::optional<core::Severity> severity, core::Scope scope,
                core::SourceFreshness freshness = core::SourceFreshness::Fresh) {
    values::SourceRecord s = rules_source;
    s.freshness = freshness;
    store.rules.push_back(make_rule(id, key, severity, std::move(scope), s, 5));
  }
  std::vector<std::string> keys(const std::vector<values::SourcedRule>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.item.meta.external_key);
    return out;
  }
};

TEST_F(RulesFixture, GroupsAndOrdersRules) {
  using core::ScopeKind;
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R3", "R-b", core::Severity::Hard, {ScopeKind::Project, "*"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", "R-a", core::Severity::Hard, {ScopeKind::WorkItem, "W-1"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R2", "R-b", core::Severity::Hard, {ScopeKind::Project, "demo"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R4", "S-1", core::Severity::Soft, {ScopeKind::Tag, "ui"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R5", "P-1", core::Severity::Info, {ScopeKind::Path, "src/**"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R6", "A-1", core::Severity::Hard, {ScopeKind::Agent, "bot"});
  store.work_items[0].item.tags = {"ui"};

  auto ctx = compile_rule_context(store, store.project, store.work_items[0], {});
  ASSERT_TRUE(ctx) << ctx.error().display();
  // Same key ordered by id.
  EXPECT_EQ(keys(ctx->hard), (std::vector<std::string>{"R-a", "R-b", "R-b"}));
  EXPECT_EQ(ctx->hard[1].item.meta.id, "01HZX3V8K9Q2M4N6P7R8S9T0R2");
  EXPECT_EQ(keys(ctx->soft), std::vector<std::string>{"S-1"});
  // No paths and no agent: both rules are unknown, never silently applicable.
  ASSERT_EQ(ctx->unknown.size(), 2u);
  EXPECT_EQ(ctx->paths_origin, "work_source");
  EXPECT_FALSE(ctx->context.paths);

  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->rules.size(), 3u);
  ASSERT_EQ(report->unresolved.size(), 1u);  // the hard agent rule; the info path rule is not reported
  EXPECT_EQ(report->unresolved[0].rule.item.meta.external_key, "A-1");
  EXPECT_FALSE(report->complete);
  ASSERT_EQ(report->source_revisions.size(), 1u);
  EXPECT_EQ(report->source_revisions[0].id, kRulesSource);
}

// The review check reads the context's text in pieces: together they are the codec's text, and a
// large context is cut after whole rules.
TEST_F(RulesFixture, PiecesMakeTheCodecText) {
  using core::ScopeKind;
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", "H-1", core::Severity::Hard, {ScopeKind::Project, "*"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R2", "S-1", core::Severity::Soft, {ScopeKind::Project, "*"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R3", "I-1", core::Severity::Info, {ScopeKind::Project, "*"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R4", "A-1", core::Severity::Hard, {ScopeKind::Agent, "bot"});
  for (int i = 0; i < 60; ++i) {
    std::string id = fmt::format("01HZX3V8K9Q2M4N6P7R8S9T{:03}", i);
    store.rules.push_back(make_rule(id, fmt::format("N-{}", i), core::Severity::Hard,
                                    core::Scope{ScopeKind::WorkItem, "W-9"}, rules_source, 5));
    store.rules.back().item.text = std::string(600, 'x') + " \"quoted\"\n" + std::to_string(i);
  }
  for (const bool large : {true, false}) {
    SCOPED_TRACE(large);
    if (!large) store.rules.resize(4);
    auto ctx = compile_rule_context(store, store.project, store.work_items[0], {});
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(ctx->not_applicable.size(), large ? 60u : 0u);
    std::vector<std::string> pieces;
    write_rule_context_pieces(*ctx, [&](std::string_view piece) { pieces.emplace_back(piece); });
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, core::codec::to_text(*ctx));
    EXPECT_EQ(pieces.size() > 1, large);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].back(), '}');
  }
}

TEST_F(RulesFixture, ScopeFromRequestAndWork) {
  store.work_items[0].item.tags = {"b", "a"};
  RuleScopeRequest request{.paths = std::vector<std::string>{}, .tags = std::vector<std::string>{"a", "c"}};
  auto ctx = compile_rule_context(store, store.project, store.work_items[0], request);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->paths_origin, "caller");
  EXPECT_EQ(ctx->context.paths, std::vector<std::string>{});
  EXPECT_EQ(ctx->context.tags, (std::vector<std::string>{"a", "b", "c"}));

  request.paths = std::vector<std::string>{"src/*"};
  ctx = compile_rule_context(store, store.project, store.work_items[0], request);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->paths_origin, "unknown_broad_scope");
  EXPECT_FALSE(ctx->context.paths);

  request.agent_id = " ";
  EXPECT_EQ(compile_rule_context(store, store.project, store.work_items[0], request).error().display(),
            "invalid input: scope identities and paths/tags must not be blank");
  auto moved = store.work_items[0];
  moved.project_revision = 4;
  EXPECT_EQ(compile_rule_context(store, store.project, moved, {}).error().display(),
            "invalid input: work and project must be from the same project revision");
}

TEST_F(RulesFixture, ReportIssuesInOrder) {
  store.sources = {make_source(kLedgerSource, "ledger", core::SourceFreshness::Stale)};
  auto& item = store.work_items[0];
  item.source = store.sources[0];
  item.item.status = core::WorkStatus::Blocked;
  item.item.blocker = "  ";
  item.item.acceptance = {"ok", " "};
  item.item.next_action = "";
  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->issues,
            (std::vector<std::string>{"work source is not fresh", "acceptance criteria are missing or blank",
                                      "next action is missing", "blocked work has no blocker reason",
                                      "rules source is missing"}));
  EXPECT_FALSE(report->complete);

  // In the minimal profile a rules source is optional, so its absence is no issue.
  store.sources[0].config = core::Json{{"context_profile", "minimal"}};
  item.source = store.sources[0];
  report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->issues.size(), 4u);
  EXPECT_EQ(report->issues.back(), "blocked work has no blocker reason");

  store.sources = {ledger, make_source(kRulesSource, "rules", core::SourceFreshness::Unavailable)};
  item = make_work_item(kWork, "W-1", core::WorkStatus::Ready, ledger, 5);
  report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->issues, std::vector<std::string>{"rules source 01HZX3V8K9Q2M4N6P7R8S9T0S1 is not fresh"});
}

TEST_F(RulesFixture, FailuresEndTheCall) {
  // A matching rule without severity is unknown, never applicable; the report lists it as unresolved.
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", "R-1", std::nullopt, {core::ScopeKind::Project, "*"});
  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->unresolved.size(), 1u);

  // The project moved while the report was read.
  int reads = 0;
  store.on_project_read = [&reads](reads::ProjectRecord& p) {
    if (++reads == 3) p.project_revision = 6;
  };
  auto moved = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  EXPECT_EQ(moved.error().display(), "revision conflict: expected 5, actual 6");
  store.on_project_read = nullptr;
  store.project.project_revision = 5;

  store.review_output = [](const core::Json&) -> core::Status {
    return core::fail(core::Error::source_conflict("reviewed output lacks an entity identity"));
  };
  EXPECT_EQ(compile_rules_report(store, kProject, "W-1", std::nullopt, {}).error().kind,
            core::ErrorKind::ContextIncomplete);
  store.review_output = nullptr;

  EXPECT_EQ(compile_rules_report(store, kProject, "W-9", std::nullopt, {}).error().display(),
            "not found: work_items W-9");
  EXPECT_EQ(compile_rules_report(store, kProject, "ghp_abcdefghijklmnopqrstuvwxyz0123", std::nullopt, {})
                .error()
                .kind,
            core::ErrorKind::RuleViolation);
}

// The answer a compile uses gives the report and the rule context the two separate calls give, and
// the review check sees each value once.
TEST_F(RulesFixture, AnswerMatchesTheSeparateCalls) {
  using core::ScopeKind;
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", "R-a", core::Severity::Hard, {ScopeKind::Project, "*"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R2", "R-b", core::Severity::Hard, {ScopeKind::Project, "*"},
           core::SourceFreshness::Stale);
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R3", "S-1", core::Severity::Soft, {ScopeKind::Tag, "ui"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R4", "I-1", core::Severity::Info, {ScopeKind::WorkItem, "W-1"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R5", "A-1", core::Severity::Hard, {ScopeKind::Agent, "bot"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R6", "N-1", core::Severity::Hard, {ScopeKind::WorkItem, "W-2"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R7", "N-2", core::Severity::Soft, {ScopeKind::Tag, "db"},
           core::SourceFreshness::Stale);
  store.work_items[0].item.tags = {"ui"};
  std::vector<core::Json> reviewed;
  store.review_output = [&reviewed](const core::Json& value) -> core::Status {
    reviewed.push_back(value);
    return {};
  };

  auto ctx = compile_rule_context(store, store.project, store.work_items[0], {});
  ASSERT_TRUE(ctx) << ctx.error().display();
  ASSERT_FALSE(ctx->hard.empty() || ctx->soft.empty() || ctx->info.empty() || ctx->unknown.empty() ||
               ctx->not_applicable.empty());
  ASSERT_EQ(reviewed.size(), 1u);
  EXPECT_EQ(reviewed[0], core::codec::to_json(*ctx));

  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report) << report.error().display();
  reviewed.clear();
  auto answer = compile_rules_answer(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(core::codec::to_json(answer->report), core::codec::to_json(*report));
  EXPECT_EQ(answer->context.hard, ctx->hard);
  EXPECT_EQ(answer->context.unknown, ctx->unknown);
  EXPECT_EQ(core::codec::to_json(answer->context), core::codec::to_json(*ctx));
  EXPECT_EQ(answer->work_item_id, kWork);
  EXPECT_EQ(reviewed.size(), 2u);  // the rule context, then the report
}

// A rule whose applicability stays unknown names what the comparison needs after the reason the judgement
// gives: the work item and the path entry that leave a path scope's context unknown, the tags or agent, the
// heading attributes of a rule without severity or scope; the report's unresolved entries carry the same.
TEST_F(RulesFixture, UnknownRulesNameTheirRepair) {
  using core::ScopeKind;
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R1", "P-1", core::Severity::Hard, {ScopeKind::Path, "src/api/**"});
  const std::string files = "a rule's path scope is compared only with file paths";
  struct Case {
    std::vector<std::string> own;
    std::optional<std::vector<std::string>> requested;
    std::string reason;  // empty: the rule applies, or "-" where it does not
  };
  const std::vector<Case> cases = {
      {{"src/api/**"},
       std::nullopt,
       "path context is unknown; work item W-1's paths entry \"src/api/**\" is a pattern, and " + files +
           ": list the files W-1 changes in its paths"},
      {{"src/api/a.go", "src/"},
       std::nullopt,
       "path context is unknown; work item W-1's paths entry \"src/\" names a folder, and " + files +
           ": list the files W-1 changes in its paths"},
      {{},
       std::nullopt,
       "path context is unknown; work item W-1 lists no paths, and " + files +
           ": list the files W-1 changes in its paths"},
      {{"src/api/a.go"},
       std::vector<std::string>{"src/**"},
       "path context is unknown; the requested paths entry \"src/**\" is a pattern, and " + files +
           ": request the files the work changes"},
      {{"src/api/**"}, std::vector<std::string>{"src/api/a.go"}, ""},
      {{"src/api/a.go"}, std::nullopt, ""},
      // Patterns and folders that can never meet the scope leave no doubt: the rule does not apply.
      {{"src/db/**", "docs/"}, std::nullopt, "-"},
      {{"src/api/a.go"}, std::vector<std::string>{"web/**"}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    store.work_items[0].item.paths = c.own;
    auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {.paths = c.requested});
    ASSERT_TRUE(report) << report.error().display();
    if (c.reason.empty() || c.reason == "-") {
      EXPECT_TRUE(report->unresolved.empty());
      EXPECT_EQ(report->rules.size(), c.reason.empty() ? 1u : 0u);
      if (c.reason == "-") {
        auto ctx = compile_rule_context(store, store.project, store.work_items[0], {.paths = c.requested});
        ASSERT_TRUE(ctx) << ctx.error().display();
        ASSERT_EQ(ctx->not_applicable.size(), 1u);
        EXPECT_EQ(ctx->not_applicable[0].rule.item.meta.external_key, "P-1");
      }
      continue;
    }
    ASSERT_EQ(report->unresolved.size(), 1u);
    EXPECT_EQ(report->unresolved[0].reasons, std::vector<std::string>{c.reason});
  }

  store.rules.clear();
  store.work_items[0].item.paths = {"src/api/a.go"};
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R2", "T-1", core::Severity::Hard, {ScopeKind::Tag, "ui"});
  add_rule("01HZX3V8K9Q2M4N6P7R8S9T0R3", "A-1", core::Severity::Hard, {ScopeKind::Agent, "bot"});
  store.rules.push_back(
      make_rule("01HZX3V8K9Q2M4N6P7R8S9T0R4", "U-1", std::nullopt, std::nullopt, rules_source, 5));
  auto reasons_of = [&](const RuleScopeRequest& request) {
    std::map<std::string, std::vector<std::string>> out;
    auto ctx = compile_rule_context(store, store.project, store.work_items[0], request);
    EXPECT_TRUE(ctx) << ctx.error().display();
    if (ctx)
      for (const auto& entry : ctx->unknown) out[entry.rule.item.meta.external_key] = entry.reasons;
    return out;
  };
  auto reasons = reasons_of({});
  EXPECT_EQ(
      reasons["T-1"],
      std::vector<std::string>{"tag context is unknown; work item W-1 has no tags, and a rule's tag scope is "
                               "compared only with the work item's tags: list the tags of W-1 (a tag scope "
                               "governs it when one of them is the scope's value)"});
  EXPECT_EQ(reasons["A-1"], std::vector<std::string>{
                                "agent context is unknown; the context names no agent: compile it in the "
                                "agent's session, or name the agent it is compiled for"});
  const std::string severity =
      "rule severity is unknown; end the rule's heading with {severity=hard}, {severity=soft} or "
      "{severity=info}, beside any other attributes in those braces";
  EXPECT_EQ(
      reasons["U-1"],
      (std::vector<std::string>{
          "rule scope is unknown; end the rule's heading with {scope=project value=*} (every work item), "
          "{scope=work_item value=KEY} (one work item) or {scope=path value=GLOB} (the files it "
          "governs), beside any other attributes in those braces",
          severity}));
  // Requested tags and an agent decide those rules.
  reasons = reasons_of({.agent_id = "bot", .tags = std::vector<std::string>{"db"}});
  EXPECT_FALSE(reasons.contains("T-1"));
  EXPECT_FALSE(reasons.contains("A-1"));

  // While an open work item lists no file paths, a path scope is not offered; finished work does not count.
  store.work_items.push_back(
      make_work_item("01HZX3V8K9Q2M4N6P7R8S9T0VC", "W-2", core::WorkStatus::Ready, ledger, 5));
  store.work_items.back().item.paths = {"src/db/**"};
  store.work_items.push_back(
      make_work_item("01HZX3V8K9Q2M4N6P7R8S9T0VD", "W-3", core::WorkStatus::Completed, ledger, 5));
  EXPECT_EQ(
      reasons_of({})["U-1"],
      (std::vector<std::string>{
          "rule scope is unknown; end the rule's heading with {scope=project value=*} (every work item) "
          "or {scope=work_item value=KEY} (one work item), beside any other attributes in those braces "
          "(not scope=path: a rule's path scope is compared only with file paths, which work item W-2 "
          "does not list)",
          severity}));
  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->unresolved.size(), 3u);
  EXPECT_EQ(report->unresolved[2].reasons, reasons_of({})["U-1"]);
}

TEST_F(RulesFixture, ReportValueFormHasEveryKey) {
  auto report = compile_rules_report(store, kProject, "W-1", std::nullopt, {});
  ASSERT_TRUE(report);
  core::Json v = core::codec::to_json(*report);
  for (const char* key : {"branch_id", "complete", "issues", "paths_origin", "project_id", "project_revision",
                          "rules", "scope", "source_revisions", "unresolved", "work"})
    EXPECT_TRUE(v.contains(key)) << key;
  EXPECT_TRUE(v["branch_id"].is_null());
  EXPECT_EQ(v["work"]["status"], "in_progress");
  EXPECT_TRUE(v["work"]["blocker"].is_null());
}

}  // namespace
}  // namespace kiv::context::rules

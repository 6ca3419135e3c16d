#include "context/reads/store_context_reads.hpp"

#include <gtest/gtest.h>

#include "context/branch/branch_context.hpp"
#include "context/rules/rule_context.hpp"
#include "context/selection/work_selection.hpp"
#include "context/testing/store_project.hpp"
#include "store/branch/branches.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::context::reads {
namespace {

constexpr std::string_view kLedger =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";
constexpr std::string_view kRules =
    "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\nadapter = "
    "\"markdown-rules-v1\"\n";

std::vector<std::string> keys(const std::vector<SourcedWorkItem>& items) {
  std::vector<std::string> out;
  for (const auto& w : items) out.push_back(w.item.meta.external_key);
  return out;
}

class StoreContextReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project.write(
        "work.yaml",
        "work_items:\n  W-2: {title: Two, status: ready}\n  W-1: {title: One, status: in_progress}\n");
    project.write("rules.md",
                  "# Paths {severity=hard scope=path value=src/**}\nKeep it tidy.\n\n"
                  "# Tone {severity=soft scope=tag value=ui}\nBe kind.\n");
    project.write_manifest(std::string(kLedger) + std::string(kRules));
  }
  source::snapshot::ReadSnapshot take_snapshot() {
    auto snap = project.snapshot();
    EXPECT_TRUE(snap) << snap.error().display();
    return std::move(*snap);
  }
  testing::StoreProject project;
};

TEST_F(StoreContextReadsTest, ReadsTheProjectedRecordsOfTheSnapshot) {
  source::snapshot::ReadSnapshot snap = take_snapshot();
  const std::string id = snap.projection_summary.project_id;
  StoreContextReads reads(snap.snapshot_store);

  auto found = reads.find_project_by_id(id);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->name, "demo");
  auto sources = reads.list_active_sources(id);
  ASSERT_TRUE(sources) << sources.error().display();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].domain, "ledger");
  EXPECT_EQ((*sources)[1].domain, "rules");

  auto listed = reads.list_work_items(id);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(keys(*listed), (std::vector<std::string>{"W-1", "W-2"}));
  auto by_key = reads.find_work_item_by_key(id, "W-1");
  ASSERT_TRUE(by_key) << by_key.error().display();
  EXPECT_EQ(by_key->source.domain, "ledger");
  EXPECT_EQ(by_key->project_revision, found->project_revision);
  // The key lookup never matches an id.
  const std::string work_id = by_key->item.meta.id;
  auto by_id = reads.find_work_item_by_key(id, work_id);
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(by_id.error().text, "work_items " + work_id);
  auto external = reads.work_external_key(id, work_id);
  ASSERT_TRUE(external) << external.error().display();
  EXPECT_EQ(external->item.meta.external_key, "W-1");

  auto none = reads.select_active_session(id, std::nullopt, work_id, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "active session matching the supplied identity");
  EXPECT_EQ(reads.catalog_is_source_mode(id), false);
  auto missing = reads.find_project_by_id("01HZX3V8K9Q2M4N6P7R8S9T0ZZ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
}

TEST_F(StoreContextReadsTest, RulesReportOverTheStore) {
  source::snapshot::ReadSnapshot snap = take_snapshot();
  const std::string id = snap.projection_summary.project_id;
  StoreContextReads reads(snap.snapshot_store);

  auto judged = reads.list_rules(
      id, {.paths = std::vector<std::string>{"src/main.cpp"}, .tags = std::vector<std::string>{}}, {});
  ASSERT_TRUE(judged) << judged.error().display();
  ASSERT_EQ(judged->size(), 2u);
  for (const values::RuleApplicability& rule : *judged) {
    EXPECT_EQ(rule.rule.source.domain, "rules");
    const bool path_rule = rule.rule.item.scope && rule.rule.item.scope->type == core::ScopeKind::Path;
    EXPECT_EQ(rule.applicability,
              path_rule ? values::Applicability::Applicable : values::Applicability::NotApplicable);
  }

  auto report = rules::compile_rules_report(reads, id, "W-1", std::nullopt,
                                            {.paths = std::vector<std::string>{"src/main.cpp"}});
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->rules.size(), 1u);
  EXPECT_EQ(report->rules[0].severity, core::Severity::Hard);
  ASSERT_EQ(report->source_revisions.size(), 1u);
  EXPECT_EQ(report->source_revisions[0].id, (*reads.list_active_sources(id))[1].id);
}

TEST_F(StoreContextReadsTest, WorkstreamBoundaryIsOpenedOnTheSameSnapshot) {
  project.write_workstream_project(kRules);
  source::snapshot::ReadSnapshot snap = take_snapshot();
  const std::string id = snap.projection_summary.project_id;
  StoreContextReads reads(snap.snapshot_store);
  EXPECT_EQ(reads.catalog_is_source_mode(id), true);
  auto catalog = reads.read_workstream_catalog(id);
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(catalog->size(), 2u);

  auto found = reads.find_project_by_id(id);
  ASSERT_TRUE(found);
  request::ContextRequest request;
  request.work_item_key = "a";
  auto boundary = selection::open_workstream_boundary(reads, *found, request, std::nullopt);
  ASSERT_TRUE(boundary) << boundary.error().display();
  ASSERT_TRUE(*boundary);
  reads::ScopedRead& scoped = **boundary;
  auto visible = scoped.list_visible_work_items();
  ASSERT_TRUE(visible) << visible.error().display();
  EXPECT_EQ(keys(*visible), std::vector<std::string>{"a"});
  auto hidden = scoped.resolve_visible_work("b");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().display(), "workstream access denied");
  auto none = scoped.find_visible_active_session(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::NotFound);

  // The visibility lives on the caller's snapshot: no second copy was made.
  EXPECT_GT(
      *snap.snapshot_store.connection.query_value<int64_t>("SELECT count(*) FROM temp.kiv_read_visibility"),
      0);
  // Unscoped reads of the same snapshot still see the whole project.
  auto all = reads.list_work_items(id);
  ASSERT_TRUE(all);
  EXPECT_EQ(keys(*all), (std::vector<std::string>{"a", "b"}));
  auto second = selection::open_workstream_boundary(reads, *found, request, std::nullopt);
  EXPECT_FALSE(second);
}

TEST_F(StoreContextReadsTest, BranchContextComesFromTheCheckedBranchRow) {
  const std::string id = take_snapshot().projection_summary.project_id;
  auto live = store::sources::find_project_by_id(project.store, id);
  ASSERT_TRUE(live) << live.error().display();
  auto made = store::branch::create_branch(project.store, id, live->project_revision,
                                           {std::nullopt, std::nullopt, "feature", "agent", "why"});
  ASSERT_TRUE(made) << made.error().display();

  source::snapshot::ReadSnapshot snap = take_snapshot();
  StoreContextReads reads(snap.snapshot_store);
  auto found = reads.find_project_by_id(id);
  ASSERT_TRUE(found) << found.error().display();
  auto branch = branch::resolve_branch_context(reads, *found, made->value.id);
  ASSERT_TRUE(branch) << branch.error().display();
  EXPECT_EQ(branch->name, "feature");
  EXPECT_EQ(branch->fork_project_revision, made->value.fork_project_revision);
  EXPECT_EQ(branch->creation_event_id, made->event.id);

  const std::string unknown = "01HZX3V8K9Q2M4N6P7R8S9T0ZZ";
  auto missing = reads.load_branch_checked(id, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "work branch " + unknown);
}

}  // namespace
}  // namespace kiv::context::reads

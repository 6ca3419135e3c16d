#include "context/compile/compile_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "context/bootstrap/bootstrap.hpp"
#include "context/bootstrap/store_bootstrap_reads.hpp"
#include "context/budget/token_count.hpp"
#include "context/compile/compile_entries.hpp"
#include "context/testing/store_project.hpp"
#include "core/error_details.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/scoped_read/scoped_read.hpp"

namespace kiv::context::compile {
namespace {

constexpr std::string_view kCompileLedgerSource =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

class CompileContextTest : public ::testing::Test {
 protected:
  void write_ledger(std::string_view items) {
    project.write("work.yaml", "work_items:\n" + std::string(items));
    project.write_manifest(kCompileLedgerSource);
  }
  static request::ContextRequest request() { return request::default_context_request(); }
  core::Result<CompiledContext> compile(const request::ContextRequest& r) {
    return compile_context(project.store, project.root(), r);
  }
  testing::StoreProject project;
};

bool compiled_has_issue(const assessment::CompletenessAssessment& a, std::string_view code) {
  return std::any_of(a.issues.begin(), a.issues.end(),
                     [&](const assessment::CompletenessIssue& i) { return i.code == code; });
}

bool compiled_has_chunk(const budget::BudgetedContext& context, std::string_view key) {
  return std::any_of(context.selected_chunks.begin(), context.selected_chunks.end(),
                     [&](const budget::SelectedChunk& c) { return c.key == key; });
}

TEST_F(CompileContextTest, OneClaimedItemIsTheCurrentWorkAndTheHashFollowsTheRequest) {
  write_ledger(
      "  W-1: {title: One, status: claimed, summary: What one does}\n  W-2: {title: Two, status: ready}\n");
  request::ContextRequest r = request();
  r.paths = std::vector<std::string>{"src/b.cpp", "src/a.cpp"};
  core::Result<CompiledContext> compiled = compile(r);
  ASSERT_TRUE(compiled) << compiled.error().display();
  EXPECT_EQ(compiled->selection_basis, "source_current");
  EXPECT_EQ(compiled->level, "L1");
  EXPECT_EQ(compiled->goal_selection_basis, "project_primary_goal_sources");
  EXPECT_FALSE(compiled->diagnostic_text);
  ASSERT_TRUE(compiled->work_context);
  const budget::BudgetedContext& context = *compiled->work_context;
  EXPECT_EQ(context.identity.work_item_key, "W-1");
  EXPECT_EQ(context.token_budget, 5000u);
  EXPECT_LE(context.token_estimate, 5000u);
  EXPECT_EQ(context.token_estimate, budget::count_tokens(context.rendered_context));
  for (const char* key : {"identity", "branch-context", "delta-baseline", "evidence-gaps", "completeness"})
    EXPECT_TRUE(compiled_has_chunk(context, key)) << key;
  // No goal source: the context says so rather than inventing one.
  EXPECT_EQ(compiled->completeness.goal_context_complete, false);
  EXPECT_TRUE(compiled_has_issue(compiled->completeness, "goal_context_missing"));
  EXPECT_EQ(compiled->delta_after_revision, 0u);

  core::Result<core::Json> value = serialize_compiled_context(*compiled);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checkpoint_id", "completeness", "delta_after_revision",
                                      "diagnostic_text", "goal_selection_basis", "level", "omitted_refs",
                                      "selection_basis", "session_id", "work_context"}));

  request::ContextRequest reordered = r;
  reordered.paths = std::vector<std::string>{"src/a.cpp", "src/b.cpp", "src/a.cpp"};
  core::Result<CompiledContext> same = compile(reordered);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->work_context->context_hash, context.context_hash);
  EXPECT_EQ(same->work_context->rendered_context, context.rendered_context);

  request::ContextRequest wider = r;
  wider.token_budget = 6000;
  core::Result<CompiledContext> other = compile(wider);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_NE(other->work_context->context_hash, context.context_hash);

  // A budget below the required chunks is refused with what they need.
  request::ContextRequest tiny = r;
  tiny.token_budget = 10;
  core::Result<CompiledContext> refused = compile(tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::BudgetExceeded);
}

TEST_F(CompileContextTest, NoCurrentWorkGivesTheDiagnostic) {
  write_ledger("  W-1: {title: One, status: ready}\n");
  core::Result<CompiledContext> compiled = compile(request());
  ASSERT_TRUE(compiled) << compiled.error().display();
  ASSERT_TRUE(compiled->diagnostic_text);
  const std::string expected = no_work_diagnostic(
      "demo", compiled->completeness.project_id, compiled->completeness.project_revision, kUnresolvedWorkKey);
  EXPECT_EQ(*compiled->diagnostic_text, expected);
  EXPECT_EQ(
      expected.rfind("CONTEXT INCOMPLETE\nProject: demo [" + compiled->completeness.project_id + "] r", 0),
      0u);
  EXPECT_NE(expected.find("\nRequested work: (unresolved work)\nNo unambiguous active work projection was "
                          "resolved. Run kiv intake inspect --json for source-backed organization actions, "
                          "then specify a current --work key.\n"),
            std::string::npos);
  EXPECT_EQ(compiled->selection_basis, "none");
  EXPECT_EQ(compiled->level, "L1");
  EXPECT_FALSE(compiled->work_context);
  EXPECT_FALSE(compiled->delta_after_revision);
  core::Result<core::Json> value = serialize_compiled_context(*compiled);
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["work_context"].is_null());
  EXPECT_EQ((*value)["omitted_refs"], core::Json::array());

  const uint64_t tokens = budget::count_tokens(expected);
  request::ContextRequest tight = request();
  tight.token_budget = tokens - 1;
  core::Result<CompiledContext> refused = compile(tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::BudgetExceeded);
  const auto* details = refused.error().details<core::BudgetExceededDetails>();
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->required, tokens);
  tight.token_budget = tokens;
  EXPECT_TRUE(compile(tight));

  request::ContextRequest missing = request();
  missing.work_item_key = "W-9";
  core::Result<CompiledContext> unknown = compile(missing);
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_EQ(unknown->selection_basis, "explicit_work_missing");
  EXPECT_NE(unknown->diagnostic_text->find("\nRequested work: W-9\n"), std::string::npos);
}

TEST_F(CompileContextTest, ExplicitGoalKeysAndTheBranchEntry) {
  project.write("work.yaml",
                "goals:\n  G-A: {title: Ship A, status: active}\n  G-C: {title: Closed, status: Done}\n"
                "work_items:\n  W-1: {title: One, status: in_progress}\n");
  project.write_manifest(kCompileLedgerSource);
  request::ContextRequest r = request();
  r.goal_keys = {"G-B", "G-A", "G-B"};
  core::Result<CompiledContext> compiled = compile(r);
  ASSERT_TRUE(compiled) << compiled.error().display();
  EXPECT_EQ(compiled->goal_selection_basis, "explicit_goal_keys");
  EXPECT_TRUE(compiled_has_chunk(*compiled->work_context, "goal:G-A"));
  long not_found = std::count_if(compiled->completeness.issues.begin(), compiled->completeness.issues.end(),
                                 [](const auto& i) { return i.code == "goal_not_found"; });
  EXPECT_EQ(not_found, 1);
  EXPECT_EQ(compiled->completeness.goal_context_complete, false);

  core::Result<CompiledContext> primary = compile(request());
  ASSERT_TRUE(primary) << primary.error().display();
  EXPECT_EQ(primary->goal_selection_basis, "project_primary_goal_sources");

  EXPECT_TRUE(compiled_has_chunk(*primary->work_context, "goal:G-A"));
  EXPECT_FALSE(compiled_has_chunk(*primary->work_context, "goal:G-C"));
  EXPECT_FALSE(compiled_has_issue(primary->completeness, "goal_context_missing"));

  // The named main line compiles from the fork baseline.
  core::Result<CompiledContext> main_line =
      compile_branch_context(project.store, project.root(), "main", request());
  ASSERT_TRUE(main_line) << main_line.error().display();
  EXPECT_EQ(main_line->completeness.branch_context->name, "main");
  EXPECT_NE(main_line->work_context->context_hash, primary->work_context->context_hash);
}

TEST_F(CompileContextTest, EntriesRefuseBeforeAnyRead) {
  // The folder does not exist: any read would fail with Io or NotFound instead.
  const std::filesystem::path nowhere = project.root() / "missing";
  request::ContextRequest secret = request();
  secret.intent = "use key AKIAIOSFODNN7EXAMPLE";
  core::Result<CompiledContext> refused = compile_context(project.store, nowhere, secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation);

  request::ContextRequest named = request();
  named.branch_id = "01HZX3V8K9Q2M4N6P7R8S9T0VB";
  refused = compile_branch_context(project.store, nowhere, "main", named);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: use only one branch selector");

  request::ContextRequest baseline = request();
  baseline.delta_baseline = request::DeltaBaseline::checkpoint("01HZX3V8K9Q2M4N6P7R8S9T0VC");
  baseline.token_budget = 0;
  refused = compile_branch_context(project.store, nowhere, "main", baseline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid input: named branch context/delta uses the fork baseline; use context compile/delta for "
            "a checkpoint or revision baseline");

  request::ContextRequest zero = request();
  zero.token_budget = 0;
  refused = compile_context(project.store, nowhere, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid input: context needs nonblank request fields and a 1..100000 token budget");
}

// Every file of a project's `.kiv` folder, by name.
std::map<std::string, std::string> store_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root / ".kiv")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A project folder copied with its store (cp -r) still records the first
// root. Both entries that refresh the copy refuse it by naming the two roots,
// and the original store stays as it was.
TEST_F(CompileContextTest, ACopiedProjectFolderIsRefusedByBothRoots) {
  write_ledger("  W-1: {title: One, status: claimed}\n");
  ASSERT_TRUE(project.snapshot());
  auto folder = platform::PrivateTempDir::create("kiv-copy-");
  ASSERT_TRUE(folder);
  const std::filesystem::path copy = std::filesystem::canonical(folder->path()) / "project";
  std::filesystem::copy(project.root(), copy, std::filesystem::copy_options::recursive);
  const auto original = store_files(project.root());
  auto copied = store::opening::open_for_write(copy / source::snapshot::kStoreRelativePath);
  ASSERT_TRUE(copied) << copied.error().display();

  const std::string expected = fmt::format(
      "storage error: project key demo is recorded for root {}, not for this root {}; that folder still "
      "holds its own store of this project, so this store is a copy that belongs to it: work in {}, or give "
      "this folder a store of its own (move .kiv/state.db aside, then run kiv init --accept)",
      project.root().native(), copy.native(), project.root().native());
  auto compiled = compile_context(*copied, copy, request());
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().display(), expected);
  auto booted = bootstrap::build_bootstrap(*copied, copy, {"W-1", std::nullopt, std::nullopt, 5000},
                                           bootstrap::store_snapshot_reads);
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().display(), expected);

  EXPECT_EQ(*copied->connection.query_value<int64_t>("SELECT count(*) FROM projects"), 1);
  EXPECT_EQ(store_files(project.root()), original);
}

std::string compile_workstream_definition(const char* id, const char* key, const char* state) {
  return std::string("    - {id: ") + id + ", external_key: " + key + ", title: " + key +
         ", state: " + state + ", authority_version: 1, goal_keys: [], acceptance_contracts: []}\n";
}

TEST_F(CompileContextTest, InsideAWorkstream) {
  project.write_workstream_project();
  // A reader bound to one workstream, as the MCP server's workstream tool supplies it.
  auto snapshot = project.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  selection::ReaderScope docs_reader{
      .principal = {snapshot->projection_summary.project_id,
                    std::string(selection::kLocalOwnerRole),
                    {{.workstream_id = testing::kDocsWorkstream, .authority_version = 1, .read = true}}},
      .binding = {}};
  core::Result<CompiledContext> none =
      compile_work_context(project.store, project.root(), request(), std::nullopt, docs_reader);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::ContextIncomplete) << none.error().display();
  EXPECT_NE(none.error().text.find(kNoWorkstreamTask), std::string::npos) << none.error().text;

  request::ContextRequest r = request();
  r.work_item_key = "a";
  core::Result<CompiledContext> compiled = compile(r);
  ASSERT_TRUE(compiled) << compiled.error().display();
  EXPECT_EQ(compiled->goal_selection_basis, "workstream_goal_references");
  ASSERT_TRUE(compiled->work_context);
  ASSERT_TRUE(compiled->work_context->workstream_identity);
  EXPECT_EQ(compiled->work_context->workstream_identity->workstream_id, testing::kDocsWorkstream);
  EXPECT_FALSE(compiled_has_issue(compiled->completeness, "workstream_inactive"));
}

TEST_F(CompileContextTest, OnAHeldSnapshotTheAnswerIsTheSameAndNoCopyIsMade) {
  project.write_workstream_project();
  auto held = project.snapshot();
  ASSERT_TRUE(held) << held.error().display();
  const std::string project_id = held->projection_summary.project_id;
  const auto reader_of = [&](const char* workstream) {
    return selection::ReaderScope{
        .principal = {project_id,
                      std::string(selection::kLocalOwnerRole),
                      {{.workstream_id = workstream, .authority_version = 1, .read = true}}},
        .binding = {}};
  };
  request::ContextRequest r = request();
  r.work_item_key = "a";
  auto expected_of = [&](const std::optional<selection::ReaderScope>& reader) {
    auto compiled = compile_work_context(project.store, project.root(), r, std::nullopt, reader);
    EXPECT_TRUE(compiled) << compiled.error().display();
    return compiled ? *serialize_compiled_context(*compiled) : core::Json(nullptr);
  };
  // Without a reader the catalog's own boundary is opened, on a snapshot of its own.
  const core::Json plain = expected_of(std::nullopt);
  const core::Json scoped = expected_of(reader_of(testing::kDocsWorkstream));
  auto plain_held = project.snapshot();
  ASSERT_TRUE(plain_held) << plain_held.error().display();

  // The caller's own scoped read on the snapshot is the boundary, as a workstream tool call holds one.
  store::scoped_read::ReadPermission docs{project_id,
                                          std::string(selection::kLocalOwnerRole),
                                          {{testing::kDocsWorkstream, 1, true, false, false}}};
  auto boundary =
      store::scoped_read::open_scoped_read_on_snapshot(held->snapshot_store, project_id, docs, {.work = "a"});
  ASSERT_TRUE(boundary) << boundary.error().display();

  const uint64_t copies = store::opening::snapshot_copies_made();
  auto unscoped =
      compile_work_context_on_snapshot(plain_held->snapshot_store, project.root(), r, std::nullopt, nullptr);
  ASSERT_TRUE(unscoped) << unscoped.error().display();
  EXPECT_EQ(*serialize_compiled_context(*unscoped), plain);
  auto inside = compile_work_context_on_snapshot(held->snapshot_store, project.root(), r,
                                                 reader_of(testing::kDocsWorkstream), &*boundary);
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(*serialize_compiled_context(*inside), scoped);
  EXPECT_EQ(store::opening::snapshot_copies_made(), copies);

  // A reader not granted the held read's workstream cannot borrow it.
  auto other = compile_work_context_on_snapshot(held->snapshot_store, project.root(), r,
                                                reader_of(testing::kCoreWorkstream), &*boundary);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), "WorkstreamAccessDenied") << other.error().display();

  // The store entry reads its store in place: it copies nothing either.
  ASSERT_TRUE(compile_work_context(project.store, project.root(), r, std::nullopt, std::nullopt));
  EXPECT_EQ(store::opening::snapshot_copies_made(), copies);
}

TEST_F(CompileContextTest, APausedWorkstreamKeepsEveryChunkButIsIncomplete) {
  project.write("work.yaml", "workstreams:\n  version: 1\n  definitions:\n" +
                                 compile_workstream_definition(testing::kCoreWorkstream, "core", "active") +
                                 compile_workstream_definition(testing::kDocsWorkstream, "docs", "paused") +
                                 "work_items:\n  - {id: a, title: A, status: ready, workstream: docs}\n");
  project.write_manifest(
      "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\n"
      "adapter = \"yaml-workstream-ledger-v1\"\n");
  request::ContextRequest r = request();
  r.work_item_key = "a";
  r.token_budget = 100000;
  core::Result<CompiledContext> compiled = compile(r);
  ASSERT_TRUE(compiled) << compiled.error().display();
  EXPECT_FALSE(compiled->completeness.complete);
  EXPECT_FALSE(compiled->completeness.work_state_complete);
  EXPECT_TRUE(compiled_has_issue(compiled->completeness, "workstream_inactive"));
  ASSERT_TRUE(compiled->work_context);
  EXPECT_TRUE(compiled->work_context->omitted_chunks.empty());
  for (const char* key : {"identity", "branch-context", "delta-baseline", "evidence-gaps", "completeness"})
    EXPECT_TRUE(compiled_has_chunk(*compiled->work_context, key)) << key;
  EXPECT_NE(compiled->work_context->rendered_context.find("workstream_inactive [a]"), std::string::npos);
}

}  // namespace
}  // namespace kiv::context::compile

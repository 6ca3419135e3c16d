/*
 * Runs the unscoped resolution against a real store built from a small project of one YAML ledger
 * and two decision files. One test follows the steps of start, decisions, evidence and finish over
 * a snapshot copy and checks the complete result. The other starts on the live store and on a
 * copy, commits a write through a separate connection, and shows that only the live finish notices
 * it. The reads objects refer to the stores they are given, so the snapshot and project stay in
 * scope throughout.
 */
#include "context/assessment/store_dependency_reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/reads/store_context_reads.hpp"
#include "context/testing/store_project.hpp"
#include "store/events/custom_events.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::context::assessment {
namespace {

// W-1 depends on W-2, which depends on the completed W-3 and on W-9, which no
// source declares; W-4 and W-5 depend on each other. ADR-1 binds W-1, ADR-2
// binds another item.
constexpr std::string_view kDependencyLedger =
    "work_items:\n"
    "  - {id: W-1, title: One, status: in_progress, next_action: go, depends_on: [W-2, W-4],"
    " evidence: [reports/run.txt]}\n"
    "  - {id: W-2, title: Two, status: ready, depends_on: [W-3, W-9]}\n"
    "  - {id: W-3, title: Three, status: completed}\n"
    "  - {id: W-4, title: Four, status: ready, depends_on: [W-5]}\n"
    "  - {id: W-5, title: Five, status: ready, depends_on: [W-4]}\n"
    "  - {id: W-6, title: Six, status: ready}\n";

// Declares the two sources of the project. Their domains are the ones the finished resolution
// later counts as two source revisions.
constexpr std::string_view kDependencySources =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\n"
    "adapter = \"yaml-ledger-v1\"\n"
    "\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
    "adapter = \"markdown-directory-v1\"\n";

std::vector<std::string> view_keys(const std::vector<DependencyView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.meta.external_key);
  return out;
}

class StoreDependencyReadsTest : public ::testing::Test {
 protected:
  // Writes the files and the manifest; nothing is read into the store until a test calls
  // `snapshot`.
  void SetUp() override {
    project.write("work.yaml", kDependencyLedger);
    project.write("adr/0001-a.md",
                  "---\nid: ADR-1\nstatus: accepted\naffected_keys: [W-1]\n---\n# Use A\nWe use A.\n");
    project.write("adr/0002-b.md",
                  "---\nid: ADR-2\nstatus: accepted\naffected_keys: [W-6]\n---\n# Use B\nWe use B.\n");
    project.write_manifest(kDependencySources);
  }

  // Built afresh for each test, so the write in the second test cannot reach the first.
  testing::StoreProject project;
};

// The unscoped road as a compile runs it, over the copy the refresh took.
TEST_F(StoreDependencyReadsTest, UnscopedResolutionOverTheStoreCopy) {
  // `snap` owns the store copy that both reads objects refer to, so it must live until the finish.
  auto snap = project.snapshot();
  ASSERT_TRUE(snap) << snap.error().display();
  // Stops early if the refresh failed, as the expectations below need both sources projected.
  ASSERT_TRUE(snap->projection_summary.ok);
  const std::string project_id = snap->projection_summary.project_id;
  reads::StoreContextReads context_reads(snap->snapshot_store);
  StoreDependencyReads reads(snap->snapshot_store);

  // Start has to come first because it creates the resolution the next two calls fill in. The
  // finish comes last, when all their sources have been collected.
  auto started = start_unscoped_resolution(context_reads, reads, project_id, "W-1", std::nullopt);
  ASSERT_TRUE(started) << started.error().display();
  DependencyResolution r = std::move(*started);
  ASSERT_TRUE(decision_context_for_work(r, reads, std::nullopt));
  ASSERT_TRUE(assess_work_evidence(r, reads, std::nullopt));
  auto finished = finish_unscoped_resolution(context_reads, std::move(r));
  ASSERT_TRUE(finished) << finished.error().display();

  EXPECT_EQ(finished->work_item_key, "W-1");
  EXPECT_EQ(finished->project_revision, snap->projection_summary.project_revision);
  // W-2 and W-4 are direct dependencies, and W-5 is reached through W-4. W-6 is in the ledger too
  // but absent, since nothing links W-1 to it.
  EXPECT_EQ(view_keys(finished->unresolved_dependencies), (std::vector<std::string>{"W-2", "W-4", "W-5"}));
  EXPECT_EQ(view_keys(finished->resolved_dependencies), std::vector<std::string>{"W-3"});
  // W-9 has no record to show, so it is listed by key and not among the unresolved views.
  EXPECT_EQ(finished->missing_dependencies, std::vector<std::string>{"W-9"});
  EXPECT_EQ(finished->dependency_cycles, (std::vector<std::string>{"W-4", "W-5"}));
  // The edges are W-1 to W-2 and W-4, W-2 to W-3 and W-9, W-4 to W-5, and W-5 to W-4. The one to
  // the missing W-9 counts, and so do both halves of the cycle.
  EXPECT_EQ(finished->required_edges.size(), 6u);
  ASSERT_EQ(finished->accepted_decisions.size(), 1u);
  // ADR-2 affects W-6 alone, so it is in neither the accepted nor the uncertain list.
  EXPECT_EQ(finished->accepted_decisions[0].meta.external_key, "ADR-1");
  EXPECT_TRUE(finished->uncertain_decisions.empty());
  ASSERT_EQ(finished->evidence.size(), 1u);
  // The key joins the work item key, "/evidence/" and the path written in the ledger.
  EXPECT_EQ(finished->evidence[0].external_key, "W-1/evidence/reports/run.txt");
  // A ledger's evidence reference binds nothing KIV verified.
  std::vector<std::string> gaps;
  for (const EvidenceGap& gap : finished->evidence_gaps) gaps.push_back(gap.code);
  // One item yields three gaps, in the order the assessment checks them. There is no no_evidence
  // gap, because the item itself is shown.
  ASSERT_EQ(gaps, (std::vector<std::string>{"missing_evidence_bindings", "evidence_currency_unknown",
                                            "evidence_level_unverified"}));
  EXPECT_EQ(finished->evidence_gaps[0].reason, "sha256, source_sha, command, verified_at");
  // Both sources were read and are current.
  EXPECT_EQ(finished->source_revisions.size(), 2u);
  EXPECT_TRUE(finished->source_issues.empty());
  EXPECT_TRUE(finished->collected_sources.empty());
}

// The finish re-reads the project through the handle it was given. On the
// snapshot copy nothing can move it; on the live store a write another
// connection commits between the reads and the finish refuses the resolution.
TEST_F(StoreDependencyReadsTest, UnscopedFinishOnTheLiveStoreSeesAnotherWriter) {
  auto snap = project.snapshot();
  ASSERT_TRUE(snap) << snap.error().display();
  const std::string project_id = snap->projection_summary.project_id;
  const uint64_t revision = snap->projection_summary.project_revision;
  // Two pairs of reads over the same project state: one on the store that can still change, one on
  // the copy.
  reads::StoreContextReads live_reads(project.store);
  StoreDependencyReads live(project.store);
  reads::StoreContextReads copy_reads(snap->snapshot_store);
  StoreDependencyReads copy(snap->snapshot_store);

  auto on_live = start_unscoped_resolution(live_reads, live, project_id, "W-1", std::nullopt);
  ASSERT_TRUE(on_live) << on_live.error().display();
  ASSERT_TRUE(decision_context_for_work(*on_live, live, std::nullopt));
  // Started before the write as well, so both resolutions hold the same revision and differ in
  // nothing but the store they finish on.
  auto on_copy = start_unscoped_resolution(copy_reads, copy, project_id, "W-1", std::nullopt);
  ASSERT_TRUE(on_copy) << on_copy.error().display();
  EXPECT_EQ(on_live->project_revision, revision);

  {
    // Opens a second connection to the same store file, which plays the other process. The block
    // closes it before either finish runs.
    auto writer = store::opening::open_for_write(project.root() / source::snapshot::kStoreRelativePath);
    ASSERT_TRUE(writer) << writer.error().display();
    // Passes the current revision; the append moves the project to `revision + 1`, the actual
    // value in the conflict below.
    auto written = store::events::append_custom_event(*writer, project_id, revision,
                                                      store::events::new_event("test.note", "elsewhere"));
    ASSERT_TRUE(written) << written.error().display();
  }

  // Reads the project again through the live store, finds the new revision, and refuses although
  // none of the resolved items changed.
  auto moved = finish_unscoped_resolution(live_reads, *on_live);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(moved.error().display(),
            fmt::format("revision conflict: expected {}, actual {}", revision, revision + 1));

  // The copy was taken before the write, so its project still has the revision the resolution
  // started from.
  auto held = finish_unscoped_resolution(copy_reads, *on_copy);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->project_revision, revision);
}

}  // namespace
}  // namespace kiv::context::assessment

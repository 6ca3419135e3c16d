// A real project for the management tests: a YAML ledger with one goal and
// work items, its store refreshed from the ledger, and helpers to assess a
// work item, start a session on it and build host observations.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "context/testing/store_project.hpp"
#include "core/json/value.hpp"
#include "core/management/management_records.hpp"
#include "runtime/management/assessment.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::testing {

inline constexpr std::string_view kLedgerSource =
    "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
    "\"yaml-ledger-v1\"\n";

// W-1 supports the goal; W-2 is done; W-3 is still open.
inline constexpr std::string_view kGoals = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n";
inline constexpr std::string_view kWork1 =
    "  W-1: {title: One, status: ready, summary: Do one, acceptance: [It works], tags: [core], paths: "
    "[src/a.cpp], goals: [G-1]}\n";
inline constexpr std::string_view kOtherWork =
    "  W-2: {title: Two, status: completed, acceptance: [Done]}\n  W-3: {title: Three, status: ready, "
    "acceptance: [Open]}\n";

class ManagementProject : public ::testing::Test {
 protected:
  void SetUp() override { write_ledger(kWork1); }

  // The ledger with the goal, `work_1` as W-1's line and the other items; then a refresh.
  void write_ledger(std::string_view work_1, std::string_view goals = kGoals) {
    project.write("work.yaml",
                  std::string(goals) + "work_items:\n" + std::string(work_1) + std::string(kOtherWork));
    if (manifest_tail_.empty()) project.write_manifest(kLedgerSource);
    refresh();
  }

  // A manifest of the minimal profile whose ledger source carries `options` (a TOML tail).
  void write_minimal_manifest(std::string_view options) {
    manifest_tail_ = std::string(kLedgerSource) + std::string(options);
    project.write(".kiv/project.toml",
                  "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n" + manifest_tail_);
    refresh();
  }

  void refresh() {
    auto manifest = source::manifest::load_manifest(project.root());
    ASSERT_TRUE(manifest) << manifest.error().display();
    auto summary = source::indexer::refresh_project_sources(project.store, project.root(), *manifest,
                                                            source::indexer::IndexMode::Refresh);
    ASSERT_TRUE(summary) << summary.error().display();
    ASSERT_TRUE(summary->ok) << (summary->issues.empty() ? "" : summary->issues.front().message);
    project_id = summary->project_id;
  }

  uint64_t revision() {
    return store::sources::find_project_by_id(project.store, project_id)->project_revision;
  }

  core::Result<core::Json> assess(
      const std::string& key = "W-1",
      const std::optional<core::management::ManagementObservation>& observation = {},
      const std::optional<std::string>& branch = {}) {
    return management::compute_assessment(project.store, project_id, key, branch, observation, std::nullopt);
  }
  // The assessment, failing the test when there is none.
  core::Json assessed(const std::string& key = "W-1",
                      const std::optional<core::management::ManagementObservation>& observation = {}) {
    auto a = assess(key, observation);
    EXPECT_TRUE(a) << a.error().display();
    return a ? *a : core::Json();
  }

  // A session of agent "agent" working on `work`; its id.
  std::string start_session(const std::string& work = "W-1", bool claim = false) {
    auto started = store::sessions::start_session_entry(
        project.store, project_id, revision(),
        {.agent_id = "agent", .provider = "prov", .model = "model", .work = work, .claim = claim});
    EXPECT_TRUE(started) << started.error().display();
    return started ? started->session.id : std::string();
  }

  // Every fact positive, with `units` independently schedulable units.
  static core::management::ManagementObservation all_true(uint32_t units = 1) {
    return {.observed_at = 1700000000000,
            .note = "Checked the plan",
            .single_outcome = true,
            .bounded_scope = true,
            .single_executor = true,
            .no_deferred_wait = true,
            .independently_schedulable_units = units,
            .plan_valid = true,
            .outcome_known = true};
  }

  int64_t count_records() {
    return *project.store.connection.query_value<int64_t>(
        "SELECT count(*) FROM events WHERE event_type='management.assessed'");
  }

  context::testing::StoreProject project;
  std::string project_id;

 private:
  std::string manifest_tail_;
};

}  // namespace kiv::runtime::testing

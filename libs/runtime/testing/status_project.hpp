// A real project for the status views' tests: the graph project's ledgers and
// refresh, with sessions, checkpoints, waits, claims and executions recorded
// through the store's own writes, and the inputs a status handler gathers in
// one read (work items, readiness, organization diagnosis).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/ulid.hpp"
#include "runtime/organization/organization_report.hpp"
#include "runtime/status/status_summary.hpp"
#include "runtime/testing/graph_project.hpp"
#include "runtime/testing/host_reports.hpp"
#include "runtime/testing/session_waits.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/projection/projected_query.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::testing {

class StatusProject : public GraphProject {
 protected:
  // A session of agent "agent" on `work` (on `branch`, none: the main line); its id.
  std::string start_on(const std::string& work, const std::optional<std::string>& branch = {},
                       bool claim = false) {
    auto started = store::sessions::start_session_entry(project.store, project_id, revision(),
                                                        {.branch_id = branch,
                                                         .agent_id = "agent",
                                                         .provider = "prov",
                                                         .model = "model",
                                                         .work = work,
                                                         .claim = claim});
    EXPECT_TRUE(started) << started.error().display();
    return started ? started->session.id : std::string();
  }

  void end_session(const std::string& session) {
    auto ended = store::sessions::end_session(project.store, project_id, revision(), session,
                                              store::sessions::SessionEndOutcome::Ended);
    ASSERT_TRUE(ended) << ended.error().display();
  }

  // Saves a checkpoint of `session` recording `next_action`; its id.
  std::string save_checkpoint(const std::string& session, const std::string& next_action) {
    store::checkpoint::CheckpointDraft draft{.context_hash = std::string(64, 'a'),
                                             .digest = "progress",
                                             .next_action = next_action,
                                             .open_loops = {},
                                             .changed_entities = {}};
    auto attempt = store::checkpoint_save::start_checkpoint(project.store, project_id, revision(), session,
                                                            std::string("agent"), draft);
    EXPECT_TRUE(attempt) << attempt.error().display();
    if (!attempt) return {};
    auto created =
        store::checkpoint_save::create_checkpoint(project.store, project_id, revision(), attempt->id);
    EXPECT_TRUE(created) << created.error().display();
    return created ? created->value.id : std::string();
  }

  // An open user wait in `session`; its id.
  std::string open_wait(const std::string& session) {
    const std::string id = core::ulid::generate_now();
    record_wait_event(project.store, project_id, session, id, "mcp.wait_created", "waiting_user");
    return id;
  }

  // An external execution of `session`'s work item, registered by the host; its id.
  std::string register_external(const std::string& session, const std::string& key) {
    store::executions::ExecutionIntent intent{
        key, "run the tests", store::executions::ExecutionExecutor::External, {}, "/repo", "host-run"};
    auto registered =
        store::executions::register_execution(project.store, project_id, revision(), session, intent);
    EXPECT_TRUE(registered) << registered.error().display();
    return registered ? registered->execution.id : std::string();
  }
  // The host's report of `phase` on the execution.
  void report_phase(const std::string& execution_id, const std::string& key,
                    core::execution::ExternalReportPhase phase) {
    auto written = store::executions::report_external_execution(project.store, project_id, revision(),
                                                                host_report(execution_id, key, phase));
    ASSERT_TRUE(written) << written.error().display();
  }

  std::vector<store::projection::ProjectedWorkItem> work_items() {
    auto items = store::work::list_work_items(project.store, project_id);
    EXPECT_TRUE(items) << items.error().display();
    return items ? std::move(*items) : std::vector<store::projection::ProjectedWorkItem>{};
  }
  store::projection::ProjectedWorkItem work_item(const std::string& key) {
    for (auto& item : work_items())
      if (item.record.meta.external_key == key) return item;
    ADD_FAILURE() << "no work item " << key;
    return {};
  }
  store::work::WorkListing readiness(const std::optional<std::string>& branch = {}) {
    auto listing =
        store::work::list_work_items_with_readiness(project.store, project_id, branch, 1900000000000);
    EXPECT_TRUE(listing) << listing.error().display();
    return listing ? std::move(*listing) : store::work::WorkListing{};
  }

  // Gathers the views' inputs as a status handler does, from the store as it is now.
  status::StatusInputs gather(const status::SummarySelection& selection,
                              const std::optional<std::string>& branch = {}) {
    selected = selection;
    record = *store::sources::find_project_by_id(project.store, project_id);
    items = work_items();
    listing = readiness(branch);
    // The diagnosis reads the goal links in the same read; the hand-made one takes them here.
    auto links = store::work::list_goal_support_edges(project.store, project_id);
    EXPECT_TRUE(links) << links.error().display();
    if (links) diagnosis.goal_links.assign(links->begin(), links->end());
    return status::StatusInputs{project.store, record, selected, items, listing, diagnosis};
  }

  // The inputs a handler gathered; tests may change them before building a view.
  status::SummarySelection selected;
  store::sources::ProjectRecord record;
  status::WorkItems items;
  store::work::WorkListing listing;
  organization::OrganizationDiagnosis diagnosis{organization::new_report(), {}, {}, {}};

  // The bytes of the store's database file and its write-ahead log, to show a read left them as they were.
  std::string database_bytes() const {
    std::string bytes;
    for (const char* name : {"state.db", "state.db-wal"}) {
      std::ifstream in(project.root() / ".kiv" / name, std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
      bytes += '\0';
    }
    return bytes;
  }
};

}  // namespace kiv::runtime::testing

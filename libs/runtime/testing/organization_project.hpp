// A real project for the organization diagnosis tests: a YAML ledger the test
// writes whole under a manifest of the minimal or standard profile, its store
// refreshed, and the diagnosis run as `kiv status` runs it (the work items and
// their readiness read from the same store).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/hash.hpp"
#include "core/mutation/request.hpp"
#include "core/mutation/write_plan.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "runtime/testing/management_project.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/mutation/proposals.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::testing {

class OrganizationProject : public ManagementProject {
 protected:
  void SetUp() override {}

  // `work.yaml` holding `ledger`, the only source, under a manifest of the
  // minimal profile (no rules source or milestones needed) unless `standard`;
  // `options` is a TOML tail of the ledger source's table. Then a refresh.
  void write_project(std::string_view ledger, bool standard = false, std::string_view options = {}) {
    project.write("work.yaml", ledger);
    project.write(".kiv/project.toml", std::string("[project]\nname = \"demo\"\n") +
                                           (standard ? "" : "context_profile = \"minimal\"\n") +
                                           std::string(kLedgerSource) + std::string(options));
    refresh();
  }

  store::work::WorkListing readiness(const std::optional<std::string>& branch = {}) {
    auto listed = store::work::list_work_items_with_readiness(project.store, project_id, branch,
                                                              *core::now_unix_millis());
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? std::move(*listed) : store::work::WorkListing{};
  }

  core::Result<organization::OrganizationDiagnosis> diagnose(
      const std::optional<std::string>& source_sha = {}, const std::optional<std::string>& branch = {},
      bool projection_complete = true) {
    return diagnose_with(readiness(branch), source_sha, branch, projection_complete);
  }

  core::Result<organization::OrganizationDiagnosis> diagnose_with(
      const store::work::WorkListing& listing, const std::optional<std::string>& source_sha = {},
      const std::optional<std::string>& branch = {}, bool projection_complete = true) {
    auto record = store::sources::find_project_by_id(project.store, project_id);
    if (!record) return core::fail(std::move(record.error()));
    auto items = store::work::list_work_items(project.store, project_id);
    if (!items) return core::fail(std::move(items.error()));
    return organization::diagnose_organization(project.store, *record, branch, source_sha,
                                               projection_complete, *items, listing);
  }

  // A passing verification report of `work` for `sha` at `locator`, covering
  // `criteria`, and its evidence record (locally verified unless `level`).
  void record_report(const std::string& evidence_key, const std::string& work, const std::string& sha,
                     const std::vector<std::string>& criteria, const std::string& locator,
                     core::EvidenceLevel level = core::EvidenceLevel::LocallyVerified) {
    const int64_t verified_at = *core::now_unix_millis() - 1000;
    const core::Json report{
        {"version", 1},
        {"work_item", work},
        {"source_sha", sha},
        {"command", "make test"},
        {"scope", {"src"}},
        {"verified_at", verified_at},
        {"checks", {{{"name", "unit"}, {"passed", true}, {"details", "all pass"}, {"criteria", criteria}}}}};
    const std::string bytes = core::json::compact(report);
    project.write(locator, bytes);
    auto recorded = store::evidence::record_evidence(project.store, project_id, revision(),
                                                     {.external_key = evidence_key,
                                                      .work_item_key = work,
                                                      .evidence_type = "verification_report",
                                                      .level = level,
                                                      .summary = "Report of " + work,
                                                      .locator = locator,
                                                      .sha256 = core::hash::sha256_hex(bytes),
                                                      .source_sha = sha,
                                                      .command = "make test",
                                                      .scope = {"src"},
                                                      .verified_at = verified_at});
    ASSERT_TRUE(recorded) << recorded.error().display();
  }

  using CriteriaEvidence = std::vector<std::pair<std::string, std::vector<std::string>>>;

  // A binding for `sha` of each criterion to the evidence of the given keys,
  // the records once each in id order, as a completion binds them.
  core::completion::CompletionBinding completion_binding(const std::string& sha,
                                                         const CriteriaEvidence& criteria) {
    core::completion::CompletionBinding binding{.version = 1, .source_sha = sha};
    std::map<std::string, core::Evidence> evidence;  // by id, the order a binding keeps
    for (const auto& [criterion, keys] : criteria) {
      core::completion::AcceptanceEvidenceBinding bound{.criterion = criterion};
      for (const std::string& key : keys) {
        auto found = store::evidence::find_visible_evidence(project.store.connection, project_id, key);
        EXPECT_TRUE(found) << found.error().display();
        if (!found) continue;
        bound.evidence.push_back(found->evidence.id);
        evidence.emplace(found->evidence.id, found->evidence);
      }
      binding.acceptance.push_back(std::move(bound));
    }
    for (auto& [id, record] : evidence) binding.evidence.push_back(record);
    return binding;
  }

  // The request completing the in-progress `work` on that binding, its
  // changes the completion patch of the item's record.
  core::mutation::MutationPatch completion_request(const std::string& work, const std::string& sha,
                                                   const CriteriaEvidence& criteria) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, work);
    EXPECT_TRUE(item) << item.error().display();
    if (!item) return {};
    core::completion::CompletionBinding binding = completion_binding(sha, criteria);
    auto changes = core::completion::build_completion_patch(core::codec::to_json(item->record), binding);
    EXPECT_TRUE(changes) << changes.error().display();
    return {.version = 1,
            .target = {.kind = core::EntityKind::WorkItem, .meta = item->record.meta},
            .source_config = item->source->config,
            .intent = "Complete " + work,
            .changes = changes ? *changes : core::Json::object(),
            .work_action = core::work_action::WorkActionBinding{.action = core::WorkAction::Complete,
                                                                .from = core::WorkStatus::InProgress,
                                                                .to = core::WorkStatus::Completed,
                                                                .completion = std::move(binding)}};
  }

  // The receipt a completion of `work` for `sha` leaves: its work.completed
  // event binding each criterion to the evidence of the given keys, written
  // as the application writes it.
  void record_completion_receipt(const std::string& work, const std::string& sha,
                                 const CriteriaEvidence& criteria) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, work);
    ASSERT_TRUE(item) << item.error().display();
    core::completion::CompletionBinding binding = completion_binding(sha, criteria);
    const core::work_action::WorkActionBinding action{.action = core::WorkAction::Complete,
                                                      .from = core::WorkStatus::InProgress,
                                                      .to = core::WorkStatus::Completed,
                                                      .completion = std::move(binding)};
    const core::Json payload{
        {"target_revision", item->record.meta.revision},
        {"source_id", item->record.meta.source_ref.source_id},
        {"target_after_hash", *core::mutation::target_hash(core::codec::to_json(item->record))},
        {"work_action", core::codec::to_json(action)}};
    const uint64_t next = revision() + 1;
    ASSERT_TRUE(project.store.connection.execute(
        "INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES(?1,?2,?3,'work.completed','normal','completed',?4,?5,0)",
        core::ulid::generate(*core::now_unix_millis()), project_id, item->record.meta.id,
        core::json::compact(payload), next));
    ASSERT_TRUE(project.store.connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", next,
                                                 project_id));
  }

  // The manifest tail declaring an ordinary work policy over `work_items`.
  static std::string policy_options(std::string_view work_items, std::string_view reason = "office work") {
    return fmt::format(
        "\n[sources.options.ordinary_work_policy]\nversion = 1\npolicy_id = \"p\"\nauthorized_by = \"Ann\"\n"
        "authorized_at = 1700000000000\nreason = \"{}\"\nwork_items = [{}]\n",
        reason, work_items);
  }

  // A user confirmation of `work` (whose criteria are `acceptance`) under the policy of policy_options.
  static core::OrdinaryCompletion confirmation(const std::string& work,
                                               const std::vector<std::string>& work_items,
                                               const std::vector<std::string>& acceptance) {
    core::OrdinaryCompletion c;
    c.version = 1;
    c.request_key = "confirm-" + work;
    c.policy = {1, "p", "Ann", 1700000000000, "office work", work_items};
    c.policy_fingerprint = *core::ordinary::ordinary_policy_fingerprint(c.policy);
    c.kind = core::OrdinaryCompletionKind::UserConfirmation;
    c.actor = {"desk", "ann", core::HostEditOrigin::Human};
    c.basis = "confirmed by phone";
    c.confirmed_at = 1700000001000;
    c.acceptance = acceptance;
    return c;
  }

  // The host confirmation that wrote `completion` into the open item `work`,
  // recorded as a proposal and marked applied as its application would.
  void record_applied_confirmation(const std::string& work, const core::OrdinaryCompletion& completion,
                                   bool applied = true) {
    auto item = store::projection::find_projected_work_item(project.store.connection, project_id, work);
    ASSERT_TRUE(item) << item.error().display();
    core::mutation::MutationPatch patch;
    patch.version = 1;
    patch.target = {.kind = core::EntityKind::WorkItem, .meta = item->record.meta};
    patch.source_config = item->source->config;
    patch.intent = "confirm " + work;
    patch.changes = {{"status", "completed"}, {"ordinary_completion", core::codec::to_json(completion)}};
    patch.host_edit =
        core::mutation::HostEditBinding{.version = 1,
                                        .request_key = completion.request_key,
                                        .request_hash = std::string(64, 'a'),
                                        .actor = completion.actor,
                                        .action = core::mutation::HostEditAction::ConfirmOrdinary};
    const std::string operation(core::mutation::operation_name(patch));
    auto created = store::mutation::create_proposal(project.store, project_id, revision(),
                                                    {.source_id = item->source->id,
                                                     .base_fingerprint = item->source->fingerprint,
                                                     .mutation_type = operation,
                                                     .patch = std::move(patch)},
                                                    {.work_action_gate = {}});
    ASSERT_TRUE(created) << created.error().display();
    if (applied) {
      ASSERT_TRUE(project.store.connection.exec(
          fmt::format("UPDATE mutation_proposals SET status='applied' WHERE id='{}'", created->proposal.id)));
    }
  }

  // The report, failing the test when the diagnosis fails.
  organization::OrganizationReport report(const std::optional<std::string>& source_sha = {}) {
    auto diagnosed = diagnose(source_sha);
    EXPECT_TRUE(diagnosed) << diagnosed.error().display();
    return diagnosed ? std::move(diagnosed->report) : organization::OrganizationReport{};
  }
};

}  // namespace kiv::runtime::testing

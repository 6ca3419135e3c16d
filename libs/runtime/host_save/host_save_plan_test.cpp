/*
 * Runs host save requests through planning against a project's store and checks which backend
 * comes out or which refusal text is given. The fixture sends a request to prepare_backend, and a
 * refused plan is compared by its error text; the last test goes through plan_host_save and the
 * preview view instead. Source fingerprints are read from the store or the ledger at run time, so
 * a refusal can be pinned on the rule under test and not on a stale source.
 */
#include "runtime/host_save/host_save_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "runtime/testing/host_save_project.hpp"

namespace kiv::runtime::host_save {
namespace {

using core::Json;

class HostSavePlanning : public testing::HostSaveProject {
 protected:
  core::Result<Plan> plan(const HostSaveRequest& r) { return prepare_backend(project.store, root(), r); }
  // A plan that unexpectedly succeeds yields the word "planned", so a failed comparison with a
  // refusal text stays readable.
  static std::string refusal(const core::Result<Plan>& p) { return p ? "planned" : p.error().text; }
};

TEST_F(HostSavePlanning, FieldSavesKeepTheFieldAndLifecycleRestrictions) {
  EXPECT_EQ(refusal(plan(request(fields(Json{{"status", "completed"}})))), kFieldRestriction);
  // One field outside the allowed set refuses the whole request, even beside a title, which is
  // accepted in the edit further down.
  EXPECT_EQ(refusal(plan(request(fields(Json{{"title", "New"}, {"owner", "x"}})))), kFieldRestriction);
  // The same status field that was refused above is accepted here, because the target is a goal.
  auto goal = plan(request(fields(Json{{"status", "paused"}}, "G-1", core::EntityKind::Goal)));
  ASSERT_TRUE(goal) << goal.error().display();
  EXPECT_TRUE(std::holds_alternative<Backend::Fields>(goal->backend.value));

  auto edited = plan(request(fields(Json{{"title", "Renamed"}, {"summary", "Do one"}})));
  ASSERT_TRUE(edited) << edited.error().display();
  const auto& backend = std::get<Backend::Fields>(edited->backend.value);
  // The two texts are the source before and after the edit, so the new title may appear in the
  // second alone.
  EXPECT_NE(backend.after_text.find("Renamed"), std::string::npos);
  EXPECT_EQ(backend.before_text.find("Renamed"), std::string::npos);
  ASSERT_TRUE(backend.patch.host_edit);
  // The patch carries the plan's request hash, which ties the edit to the request that caused it.
  EXPECT_EQ(backend.patch.host_edit->request_hash, edited->request_hash);
  EXPECT_EQ(backend.patch.intent, "Saved in the editor");
  EXPECT_EQ(edited->request_hash, fingerprint_value(project_id, edited->request));

  // What the record already holds changes nothing; a field the record lacks is a change.
  auto same = plan(request(fields(Json{{"title", "One"}, {"summary", "Do one"}})));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(std::holds_alternative<Backend::NoChange>(same->backend.value));
  auto missing = plan(request(fields(Json{{"next_action", "Start"}})));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_TRUE(std::holds_alternative<Backend::Fields>(missing->backend.value));
}

TEST_F(HostSavePlanning, ARuleKeepsEveryFieldFromAFieldSave) {
  project.write("rules.md", "# Paths {severity=hard scope=path value=src/**}\nKeep it tidy.\n");
  write_minimal_manifest(
      "\n[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = \"rules.md\"\nadapter = "
      "\"markdown-rules-v1\"\n");
  // The key is read back from the store, so the test does not depend on how a rule's key is
  // formed.
  auto key = project.store.connection.query_value<std::string>(
      "SELECT external_key FROM rules WHERE project_id=?1", project_id);
  ASSERT_TRUE(key) << key.error().display();
  auto sources = store::sources::list_active_sources(project.store, project_id);
  ASSERT_TRUE(sources) << sources.error().display();
  std::string fingerprint;
  // The locator is matched by its ending, which leaves the project's own folder out of the
  // comparison.
  for (const auto& source : *sources)
    if (source.locator.ends_with("/rules.md")) fingerprint = source.fingerprint;
  ASSERT_FALSE(fingerprint.empty());
  // One field goes in each request, so every refusal belongs to that field alone; the value plays
  // no part in the expected text.
  for (const char* field : {"title", "text", "severity", "scope", "summary", "status"}) {
    HostSaveRequest r = request({HostChange::Fields{.kind = core::EntityKind::Rule,
                                                    .target = *key,
                                                    .source_fingerprint = fingerprint,
                                                    .fields = Json{{field, "soft"}}}});
    EXPECT_EQ(refusal(plan(r)), kFieldRestriction) << field;
  }
}

TEST_F(HostSavePlanning, LifecycleChangesAndTheirRefusals) {
  auto activated =
      plan(request({HostChange::ActivateDraft{.work = "W-5", .source_fingerprint = ledger_fingerprint()}}));
  ASSERT_TRUE(activated) << activated.error().display();
  const auto& backend = std::get<Backend::Fields>(activated->backend.value);
  // Activating a draft has no backend of its own: it becomes a field save whose only change is the
  // status.
  EXPECT_TRUE(core::json::json_equal(backend.patch.changes, Json{{"status", "planned"}}));

  // This fingerprint has the right form but is not the ledger's, so the refusal is a
  // SourceConflict.
  auto stale = request(
      {HostChange::ActivateDraft{.work = "W-5", .source_fingerprint = "sha256:" + std::string(64, '0')}});
  auto refused = plan(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(refused.error().text, kObsoleteFingerprint);

  // The ledger fingerprint is current here, so what refuses the confirmation is the policy and not
  // a stale source.
  auto confirmed = plan(request({HostChange::ConfirmOrdinary{.work = "W-1",
                                                             .source_fingerprint = ledger_fingerprint(),
                                                             .policy_fingerprint = std::string(64, 'a'),
                                                             .basis = "Confirmed by phone",
                                                             .confirmed_at = 1700000001000}}));
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(confirmed.error().text, kStrictPolicy);

  // A key of 513 bytes is one over the limit of 512.
  HostSaveRequest bad = request(fields(Json{{"title", "x"}}), std::string(513, 'k'));
  EXPECT_EQ(refusal(plan(bad)), kRequestRefusal);
}

TEST_F(HostSavePlanning, PreviewsWriteNothingAndRepeatTheirFingerprint) {
  const HostSaveRequest r = request(fields(Json{{"title", "Renamed"}}));
  const uint64_t before = revision();
  auto first_plan = plan_host_save(project.store, project.root(), r);
  ASSERT_TRUE(first_plan) << first_plan.error().display();
  // Nothing changes between the two calls, so both previews must give the same fingerprint.
  auto second_plan = plan_host_save(project.store, project.root(), r);
  ASSERT_TRUE(second_plan);
  const Json first = host_save_preview_view(*first_plan);
  const Json second = host_save_preview_view(*second_plan);
  EXPECT_EQ(first["status"], "preview");
  EXPECT_EQ(first["source_write_performed"], false);
  EXPECT_EQ(first["preview"]["fingerprint"], second["preview"]["fingerprint"]);
  EXPECT_EQ(revision(), before);
  // A preview must leave no mutation directory behind for its request key.
  EXPECT_FALSE(std::filesystem::exists(root() / ".kiv" / "mutations" /
                                       *host_save_directory_name(project_id, r.request_key)));
  // The printed plan holds the fingerprinted one.
  auto printed = core::codec::read<Plan>(first["preview"]["plan"]);
  ASSERT_TRUE(printed) << printed.error().display();
  // The JSON value prints with sorted keys while the fingerprint covers the declared order, so the
  // plan is read back into a record before it is hashed.
  EXPECT_EQ(fingerprint_plan(*printed), first["preview"]["fingerprint"]);
}

}  // namespace
}  // namespace kiv::runtime::host_save

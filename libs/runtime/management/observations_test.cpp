#include "runtime/management/observations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/management/assessment.hpp"
#include "runtime/testing/management_project.hpp"

namespace kiv::runtime::management {
namespace {

using core::Json;
using Strings = std::vector<std::string>;

constexpr int64_t kNow = 1800000000000;

TEST(ManageWorkRequest, ReadsExactlyItsSixKeys) {
  const std::string observation = R"({"observed_at":1,"note":"n"})";
  const std::string base = R"({"work":"W-1","session":"01HZX3V8K9Q2M4N6P7R8S9T0S1","expected_revision":3,)"
                           R"("request_key":"k","contract_fingerprint":"sha256:x","observation":)" +
                           observation;
  auto read = core::codec::read_text<ManageWorkRequest>(base + "}");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->observation.single_outcome);
  const Json value = core::codec::to_json(*read);
  EXPECT_EQ(value.size(), 6u);
  EXPECT_TRUE(value["observation"]["plan_valid"].is_null()) << "unknown facts are written as null";
  EXPECT_EQ(*core::codec::read<ManageWorkRequest>(value), *read);

  for (const std::string& refused :
       {base + R"(,"extra":1})", std::string(R"({"work":"W-1"})"),
        base.substr(0, base.size() - observation.size()) + R"({"observed_at":1}})",
        base.substr(0, base.size() - observation.size()) + R"({"observed_at":1,"note":"n","mood":true}})"}) {
    EXPECT_FALSE(core::codec::read_text<ManageWorkRequest>(refused)) << refused;
  }
}

class ManagementRecording : public testing::ManagementProject {
 protected:
  void SetUp() override {
    ManagementProject::SetUp();
    session = start_session();
  }

  // A request on W-1 by the fixture's session, against the current revision and contract.
  ManageWorkRequest request(std::string key,
                            core::management::ManagementObservation observation = all_true()) {
    return ManageWorkRequest{.work = "W-1",
                             .session = session,
                             .expected_revision = revision(),
                             .request_key = std::move(key),
                             .contract_fingerprint = assessed()["contract_fingerprint"],
                             .observation = std::move(observation)};
  }
  core::Result<Json> record(const ManageWorkRequest& r) {
    return record_observations(project.store, project.root(), r, core::fixed_clock(kNow));
  }
  Json recorded(const ManageWorkRequest& r) {
    auto result = record(r);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : Json();
  }
  static void expect_refused(const core::Result<Json>& result, core::ErrorKind kind, std::string_view text) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().text, text);
  }

  std::string session;
};

TEST_F(ManagementRecording, RequestKeyAndObservationBounds) {
  constexpr std::string_view kKeyMessage = "management requires a bounded stable request_key";
  const std::string_view kObservationMessage = core::management::kObservationMessage;
  struct Case {
    const char* name;
    std::function<void(ManageWorkRequest&)> change;
    std::string_view refusal;  // empty: recorded
  };
  const Case cases[] = {
      {"512-byte key", [](auto& r) { r.request_key = std::string(512, 'k'); }, {}},
      {"513-byte key", [](auto& r) { r.request_key = std::string(513, 'k'); }, kKeyMessage},
      {"blank key", [](auto& r) { r.request_key = "   "; }, kKeyMessage},
      {"key with a tab", [](auto& r) { r.request_key = "a\tb"; }, kKeyMessage},
      {"key with U+0085",
       [](auto& r) {
         r.request_key =
             "a\xc2\x85"
             "b";
       },
       kKeyMessage},
      {"4096-byte note", [](auto& r) { r.observation.note = std::string(4096, 'n'); }, {}},
      {"4097-byte note", [](auto& r) { r.observation.note = std::string(4097, 'n'); }, kObservationMessage},
      {"observed now", [](auto& r) { r.observation.observed_at = kNow; }, {}},
      {"observed 1 ms ahead", [](auto& r) { r.observation.observed_at = kNow + 1; }, kObservationMessage},
      {"no units", [](auto& r) { r.observation.independently_schedulable_units = 0; }, kObservationMessage},
      {"unknown units", [](auto& r) { r.observation.independently_schedulable_units.reset(); }, {}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManageWorkRequest r = request("key-" + std::to_string(++serial));
    c.change(r);
    const uint64_t before = revision();
    const int64_t records = count_records();
    auto result = record(r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ((*result)["already_recorded"], false);
      EXPECT_EQ((*result)["project_revision"], before + 1);
      EXPECT_EQ(count_records(), records + 1);
    } else {
      expect_refused(result, core::ErrorKind::InvalidInput, c.refusal);
      EXPECT_EQ(revision(), before);
      EXPECT_EQ(count_records(), records);
    }
  }
}

TEST_F(ManagementRecording, ARequestKeyBindsOnceAndReplaysWhatItStored) {
  const ManageWorkRequest first = request("k1");
  const Json stored = recorded(first);
  EXPECT_EQ(stored["completion_claimed"], false);
  EXPECT_EQ(stored["source_write_performed"], false);
  EXPECT_EQ(stored["ok"], true);
  EXPECT_EQ(stored["assessment"]["record_required"], false);
  EXPECT_EQ(stored["assessment"]["next_action"], "follow_required_actions_and_existing_workflow");
  EXPECT_EQ(stored["assessment"]["observer"], "agent");
  EXPECT_EQ(stored["event"]["event_type"], "management.assessed");
  EXPECT_EQ(stored["event"]["payload"]["input"]["session"], session);
  EXPECT_EQ(stored["event"]["payload"]["assessment"], stored["assessment"]);

  start_session("W-3");  // another write moves the revision on
  const int64_t records = count_records();
  const Json replayed = recorded(first);
  EXPECT_EQ(replayed["already_recorded"], true);
  EXPECT_EQ(replayed["project_revision"], revision());
  EXPECT_EQ(replayed["assessment"], stored["assessment"]);
  EXPECT_EQ(replayed["event"]["id"], stored["event"]["id"]);
  EXPECT_EQ(count_records(), records);

  ManageWorkRequest other_note = first;
  other_note.observation.note = "Another note";
  expect_refused(record(other_note), core::ErrorKind::SourceConflict,
                 "management request_key already binds different observations");
  ManageWorkRequest other_fact = first;
  other_fact.observation.plan_valid = false;
  expect_refused(record(other_fact), core::ErrorKind::SourceConflict,
                 "management request_key already binds different observations");
  EXPECT_EQ(count_records(), records);

  const Json current = *assess_work(project.store, project.root(), "W-1", std::nullopt);
  EXPECT_EQ(current["record_required"], false);
  EXPECT_EQ(current["observation_event"], stored["event"]["id"]);
  EXPECT_EQ(current["observer"], "agent");
  EXPECT_EQ(current["next_action"], "follow_required_actions_and_existing_workflow");
}

TEST_F(ManagementRecording, StaleOrUnsafeRequestsAreRefused) {
  ManageWorkRequest secret = request("k0");
  secret.observation.note = "key AKIAIOSFODNN7EXAMPLE";
  auto screened = record(secret);
  ASSERT_FALSE(screened);
  EXPECT_EQ(screened.error().kind, core::ErrorKind::RuleViolation);

  ManageWorkRequest moved = request("k1");
  moved.expected_revision -= 1;
  auto conflict = record(moved);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, core::ErrorKind::RevisionConflict);

  ManageWorkRequest elsewhere = request("k2");
  elsewhere.session = start_session("W-3");
  elsewhere.expected_revision = revision();
  expect_refused(record(elsewhere), core::ErrorKind::RuleViolation,
                 "management session must belong to the selected work");
  EXPECT_EQ(count_records(), 0);
}

TEST_F(ManagementRecording, ATitleEditOutdatesTheContractUntilItIsReadAgain) {
  const ManageWorkRequest before_edit = request("k1");
  write_ledger(
      "  W-1: {title: Renamed, status: ready, summary: Do one, acceptance: [It works], tags: [core], paths: "
      "[src/a.cpp], goals: [G-1]}\n");
  ManageWorkRequest stale = before_edit;
  stale.expected_revision = revision();
  expect_refused(record(stale), core::ErrorKind::SourceConflict,
                 "work contract changed; read current assessment before recording observations");
  EXPECT_EQ(count_records(), 0);

  const Json stored = recorded(request("k2"));
  const Json current = *assess_work(project.store, project.root(), "W-1", std::string("main"));
  EXPECT_EQ(current["record_required"], false);
  EXPECT_EQ(current["observation_event"], stored["event"]["id"]);
  EXPECT_EQ(current["previous_record"], stored["event"]["id"]);
  EXPECT_EQ(current["observation"], stored["assessment"]["observation"]);
  EXPECT_EQ(current["decision"]["mode"], "lightweight");

  // A later edit makes the recorded observation stale: the contract change is a reason of its own.
  write_ledger(
      "  W-1: {title: Renamed again, status: ready, summary: Do one, acceptance: [It works], tags: [core], "
      "paths: "
      "[src/a.cpp], goals: [G-1]}\n");
  const Json changed = assessed();
  EXPECT_EQ(changed["decision"]["reasons"][0]["code"], "work_contract_changed");
  EXPECT_EQ(changed["record_required"], true);
  EXPECT_TRUE(changed["observation"].is_null());
}

TEST_F(ManagementRecording, AContinuousRecordKeepsTheWorkContinuous) {
  const Json stored = recorded(request("k1", all_true(2)));
  EXPECT_EQ(stored["assessment"]["decision"]["mode"], "continuous");
  const Json later = assessed("W-1", all_true(1));
  EXPECT_EQ(later["decision"]["mode"], "continuous");
  const Json& reasons = later["decision"]["reasons"];
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.back(), (Json{{"basis", "runtime_history"},
                                  {"code", "continuous_management_retained"},
                                  {"reference", "previous_management_record"}}));
  // Same contract, same mode: the record stands.
  EXPECT_EQ(later["record_required"], false);
}

}  // namespace
}  // namespace kiv::runtime::management

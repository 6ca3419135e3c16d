// The exact forms in which kiv prints its records: a JSON value sorts its keys
// at every depth and writes every absent member as null; the pretty road keeps
// the declared order.
#include <gtest/gtest.h>

#include <string>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "runtime/doctor/doctor_report.hpp"
#include "runtime/organization/organization_report.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "store/branch/branch_records.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::cli {
namespace {

using core::Json;

// Each case looks for a fragment of the written text. A fragment spanning neighbouring members
// fixes their order and their nulls without spelling out the whole record.
TEST(RecordForms, GoldenStrings) {
  // Leaves both end members unset. Sorted, `end_project_revision` comes before `ended_at`, because
  // the underscore sorts ahead of the letter e.
  store::sessions::SessionRecord open{.id = "S",
                                      .project_id = "P",
                                      .agent_id = "a",
                                      .provider = "p",
                                      .model = "m",
                                      .status = "active",
                                      .started_at = 5};
  // The loops are not given: an empty list is written as [] and not as null, unlike an absent
  // optional.
  store::sessions::CheckpointRecord checkpoint{.id = "C", .session_id = "S", .next_action = "n"};
  // Written in both ways below: as a value it starts with `fork_project_revision`, on the pretty
  // road with `id`.
  store::branch::BranchRecord branch{.id = "B", .project_id = "P", .name = "x", .status = "active"};
  runtime::doctor::DoctorFinding finding{.code = "orphan_artifact",
                                         .severity = "info",
                                         .object_kind = "artifact",
                                         .object_id = "a",
                                         .message = "m"};
  runtime::organization::OrganizationReport organization;
  // A copy, so that `finding` itself stays without a repair for the case that expects null.
  runtime::doctor::DoctorFinding repairable = finding;
  repairable.repair = runtime::doctor::RepairAction{runtime::doctor::RepairAction::ExpireClaim{"C1"}};

  struct Case {
    const char* what;
    std::string written;
    std::string holds;
  };
  const Case cases[] = {
      {"an open session", core::json::compact(core::codec::to_json(open)),
       R"("end_project_revision":null,"ended_at":null,)"},
      {"a checkpoint without loops", core::json::compact(core::codec::to_json(checkpoint)),
       R"("open_loops":[])"},
      {"a branch as a value", core::json::compact(core::codec::to_json(branch)),
       R"({"fork_project_revision":0,"git_ref":null,"id":"B","name":"x","parent_branch_id":null,)"},
      {"a branch on the pretty road", core::codec::to_pretty_text(branch),
       "{\n  \"id\": \"B\",\n  \"project_id\": \"P\",\n  \"name\": \"x\",\n  \"parent_branch_id\": null,"},
      {"a finding without repair", core::codec::to_pretty_text(finding), "\"repair\": null"},
      {"a repair on the pretty road", core::codec::to_pretty_text(repairable),
       "\"repair\": {\n    \"kind\": \"expire_claim\",\n    \"claim_id\": \"C1\"\n  }"},
      {"a repair as a value", core::json::compact(core::codec::to_json(repairable)),
       R"("repair":{"claim_id":"C1","kind":"expire_claim"})"},
      {"a repair as text", core::codec::to_text(*repairable.repair),
       R"({"kind":"expire_claim","claim_id":"C1"})"},
      {"the organization report", core::json::compact(core::codec::to_json(organization)),
       R"("source_sha":null)"},
      {"a control character and a letter", core::json::compact(Json("\x01\xc3\xa9")), "\"\\u0001\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.written.find(c.holds), std::string::npos) << c.written;
  }
  const std::string report = core::json::compact(core::codec::to_json(organization));
  // The search above accepts a match anywhere; this check ties the sorted order to the very start
  // of the report.
  EXPECT_TRUE(report.starts_with(R"({"actions":[],"business_checked_completed":0,)")) << report;
}

TEST(RecordForms, ABareProposalApplyResponseHasTwelveKeysFiveOfThemNull) {
  // Every optional member absent.
  runtime::proposal::ProposalApplyResponse response;
  // Cleared explicitly, so that the count of nulls does not rest on this member's initial value.
  response.source_write_performed = std::nullopt;
  auto value = runtime::proposal::serialize_apply_response(response);
  ASSERT_TRUE(value) << value.error().display();
  ASSERT_TRUE(value->is_object());
  EXPECT_EQ(value->size(), 12u);
  size_t nulls = 0;
  // Counts real nulls only; empty lists, zeros and false do not add to it. Five of twelve leaves
  // seven keys with a value.
  for (const auto& [key, member] : value->items()) nulls += member.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 5u) << core::json::compact(*value);
}

}  // namespace
}  // namespace kiv::cli

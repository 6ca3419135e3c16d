/*
 * Exercises the two steps of a completion preflight: arguments become a request, and the request's
 * report is checked against work item W-1. The fixture writes a project with one goal and one work
 * item, builds a passing report as a JSON value, and runs the check on the canonical root. The
 * fixture's tests put the report's bytes on disk before they call the check, since it reads the
 * file and not the value. Refusals are compared through their rendered messages, so a change of
 * wording fails here too.
 */
#include "runtime/workflow/verification_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "runtime/testing/organization_project.hpp"
#include "runtime/workflow/prepare_operations.hpp"

namespace kiv::runtime::workflow {
namespace {

// The command line names the level by a word, which must name a level; the tool gives the level itself.
TEST(CompletionRequest, ReadsTheCommandLinesWordOrElseTheToolsLevel) {
  // The level differs from the request's own default, LocallyVerified, so a level lost on the way
  // would show in the comparison below.
  const CompletionArgs tool{.work = "W",
                            .report = "r",
                            .evidence_key = "E",
                            .source_sha = "s",
                            .level = core::EvidenceLevel::Released,
                            .branch = "b"};
  const auto asked = completion_request(tool);
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(*asked, (VerificationReportRequest{.work = "W",
                                               .report = "r",
                                               .evidence_key = "E",
                                               .source_sha = "s",
                                               .level = core::EvidenceLevel::Released,
                                               .branch = "b"}));
  // The copy still carries the level Released, so getting LocallyVerified shows that the word
  // outranks the level.
  CompletionArgs named = tool;
  named.level_name = "locally_verified";
  EXPECT_EQ(completion_request(named)->level, core::EvidenceLevel::LocallyVerified);
  // The words are matched with their letter case. A word that names no level is an error and does
  // not fall back to the level Released, which is still set.
  named.level_name = "Locally_Verified";
  const auto refused = completion_request(named);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: invalid evidence level");
}

class VerificationReport : public testing::OrganizationProject {
 protected:
  // Forty hexadecimal digits, the length of a SHA-1 object id; the refused case below is one digit
  // short.
  const std::string sha_ = std::string(40, 'a');

  void SetUp() override {
    // report_value() repeats the two acceptance texts word for word. Change them in both places,
    // or the passing report no longer covers the work item.
    write_project(
        "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n"
        "work_items:\n  W-1: {title: One, status: in_progress, acceptance: [It works, It ships], goals: "
        "[G-1]}\n");
  }

  // A passing report of W-1 covering both criteria; `edit` changes it before it is written.
  core::Json report_value() const {
    // `verified_at` lies one second back, so it is already past when the check runs. `extra` is a
    // member that a passing report may carry without effect; the size test pads the file through
    // it.
    return {
        {"version", 1},
        {"work_item", "W-1"},
        {"source_sha", sha_},
        {"command", "make test"},
        {"scope", {"src"}},
        {"verified_at", *core::now_unix_millis() - 1000},
        {"extra", "ignored"},
        {"checks",
         {{{"name", "unit"}, {"passed", true}, {"details", "ok"}, {"criteria", {"It works", "It ships"}}}}}};
  }

  // The level stays at its default, the lowest one the preflight accepts, and no branch is named.
  VerificationReportRequest request(std::string report = "reports/r.json") const {
    return {.work = "W-1", .report = std::move(report), .evidence_key = "E-1", .source_sha = sha_};
  }

  // The check is declared to take a canonical root, so links in the test directory's path are
  // resolved first. canonical() throws if the directory does not exist.
  core::Result<core::Json> check(const VerificationReportRequest& r) {
    return check_verification_report(project.store, std::filesystem::canonical(project.root()), r);
  }
};

// Folds success into the text "ok", so that a table can state either outcome as one string.
std::string message(const core::Result<core::Json>& result) {
  return result ? std::string("ok") : core::render_report(result.error()).message;
}

TEST_F(VerificationReport, PreparesEvidenceAndCompletionFromAPassingReport) {
  core::Json value = report_value();
  // The report has forty capital letters where the request has forty small ones, and the two must
  // still agree.
  value["source_sha"] = std::string(40, 'A');  // letter case aside, the request's SHA
  const std::string bytes = core::json::compact(value);
  project.write("reports/r.json", bytes);
  auto result = check(request());
  ASSERT_TRUE(result) << message(result);
  EXPECT_EQ((*result)["stage"], "report_validated");
  // The digest is that of the exact bytes written, not of a value parsed and written again.
  EXPECT_EQ((*result)["report_sha256"], core::hash::sha256_hex(bytes));
  EXPECT_EQ((*result)["evidence"]["sha256"], (*result)["report_sha256"]);
  EXPECT_EQ((*result)["evidence"]["summary"], "Completion report for W-1");
  EXPECT_EQ((*result)["evidence"]["branch"], nullptr);
  // One check covered both criteria, yet the completion gets an entry for each, in the work item's
  // order and bound to the requested key E-1.
  EXPECT_EQ((*result)["completion"]["acceptance"],
            core::Json::parse(R"([{"criterion":"It works","evidence":["E-1"]},)"
                              R"({"criterion":"It ships","evidence":["E-1"]}])"));
  EXPECT_EQ((*result)["next_action"],
            "record_evidence_then_complete_with_current_revision_and_owned_session");
}

TEST_F(VerificationReport, RefusesWhatCannotBackACompletion) {
  // The text of kPreflightRule behind the error's prefix. It is spelled out, so a changed constant
  // fails the cases that expect it.
  const std::string preflight =
      "invalid input: preflight requires a bounded evidence_key, full source_sha and at least "
      "locally_verified "
      "level declared by the caller";
  const std::string runtime_state =
      "required evidence missing: completion report cannot be the changing source or mutable runtime state";
  // A case can change the request, the report or both; the side it leaves alone gets `none`.
  struct Case {
    std::string name;
    std::function<void(VerificationReportRequest&)> ask;
    std::function<void(core::Json&)> edit;  // the report written
    std::string expected;                   // "ok" or the start of the rendered message
  };
  // Generic, so that the same lambda fits both function types, the one over the request and the
  // one over the JSON value.
  const auto none = [](auto&) {};
  // The key cases sit on both sides of kEvidenceKeyMaxBytes: 4096 bytes pass and 4097 are refused.
  // The last three show that a place under .kiv is not refused as such, since .kiv/artifacts
  // passes where the cache and the credentials do not.
  const std::vector<Case> cases = {
      {"level implemented", [](auto& r) { r.level = core::EvidenceLevel::Implemented; }, none, preflight},
      {"a 39-digit SHA", [](auto& r) { r.source_sha = std::string(39, 'a'); }, none, preflight},
      {"a blank key", [](auto& r) { r.evidence_key = "  "; }, none, preflight},
      {"a key of 4096 bytes", [](auto& r) { r.evidence_key = std::string(4096, 'k'); }, none, "ok"},
      {"a key of 4097 bytes", [](auto& r) { r.evidence_key = std::string(4097, 'k'); }, none, preflight},
      {"an empty scope", none, [](core::Json& v) { v["scope"] = core::Json::array(); },
       "required evidence missing: report must cover every current acceptance criterion and declare a "
       "nonempty "
       "scope"},
      {"a criterion only under a failed check", none,
       [](core::Json& v) {
         // After both edits "It ships" is claimed by the failed check alone. The expected refusal
         // is the one about passing checks, not the one about coverage.
         v["checks"].push_back(
             {{"name", "ship"}, {"passed", false}, {"details", "no"}, {"criteria", {"It ships"}}});
         v["checks"][0]["criteria"] = {"It works"};
       },
       "required evidence missing: verification report requires uniquely named passing checks"},
      {"no checks", none, [](core::Json& v) { v.erase("checks"); },
       "invalid source: invalid completion report schema"},
      {"a scope that is not a list", none, [](core::Json& v) { v["scope"] = "src"; },
       "invalid source: invalid completion report schema at member /scope: expected "},
      {"another work item", none, [](core::Json& v) { v["work_item"] = "W-2"; },
       "required evidence missing: verification report disagrees with its work"},
      {"a report among the runtime's credentials",
       [](auto& r) { r.report = ".kiv/workspace-credentials.json"; }, none, runtime_state},
      {"a report under .kiv/cache", [](auto& r) { r.report = ".kiv/cache/r.json"; }, none, runtime_state},
      {"a report under .kiv/artifacts", [](auto& r) { r.report = ".kiv/artifacts/r"; }, none, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and report are built afresh for each case, so no edit reaches the next one.
    VerificationReportRequest r = request();
    c.ask(r);
    core::Json value = report_value();
    c.edit(value);
    // Written to the path the case asks for, so a refused location is refused although a
    // well-formed report is there.
    project.write(r.report, core::json::compact(value));
    const auto result = check(r);
    // Compares the start only: the schema case stops at "expected " and leaves the rest open. A
    // message shorter than the expected text is compared whole and fails.
    EXPECT_EQ(message(result).substr(0, c.expected.size()), c.expected) << message(result);
  }
}

TEST_F(VerificationReport, ReadsAtMostOneMebibyte) {
  core::Json value = report_value();
  value["extra"] = "";
  // The size of everything but the padding. The value is built once, so the digits of
  // `verified_at` stay the same for both sizes.
  const size_t base = core::json::compact(value).size();
  for (const auto& [size, expected] : std::vector<std::pair<size_t, std::string>>{
           {1048576, "ok"}, {1048577, "invalid input: content has 1048577 bytes; limit is 1048576"}}) {
    // An 'x' needs no JSON escape and adds exactly one byte, so the file comes out at `size`
    // bytes: 1048576 is 1024 * 1024 and passes, one more is refused.
    value["extra"] = std::string(size - base, 'x');
    project.write("reports/big.json", core::json::compact(value));
    const auto result = check(request("reports/big.json"));
    EXPECT_EQ(message(result), expected);
  }
}

TEST_F(VerificationReport, SchemaErrorNamesTheSchemaAndThePlace) {
  project.write("reports/r.json", "{\"version\": 1,\n \"work_item\": 7}");
  const auto result = check(request());
  ASSERT_FALSE(result);
  const core::Json report = core::render_report(result.error()).details.value_or(core::Json());
  EXPECT_EQ(report["rule"], "completion.report.v1");
  EXPECT_EQ(report["location"]["locator"], "reports/r.json");
  EXPECT_EQ(report["location"]["line"], 2);
}

}  // namespace
}  // namespace kiv::runtime::workflow

/*
 * Exercises the report rules from one valid report and its matching evidence. A table of small
 * changes is applied to fresh copies, and each result is compared with the exact message of the
 * rule group that should refuse it. A second test covers the lookup of criteria in passing checks.
 */
#include "core/completion/verification.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/testing/completion_records.hpp"

namespace kiv::core::completion {
namespace {

using namespace kiv::core::testing;

// The current acceptance for all cases; a check that names anything else, such as "retired
// criterion", is refused.
const std::vector<std::string> kCriteria{"builds", "tests pass"};
// The time handed to the validator: the table accepts a report verified at 1000 and refuses 1001
// and -1.
constexpr int64_t kNow = 1000;

// The valid baseline: it must agree with the evidence built in the table test, or the first case,
// which changes nothing, fails.
CompletionReport report() {
  CompletionReport r;
  r.version = 1;
  r.work_item = "W-1";
  r.source_sha = kSha40;
  r.command = "make test";
  r.scope = {"src/"};
  r.verified_at = 100;
  // The second check lists no criteria, which is allowed.
  r.checks = {{"unit", true, "42 passed", {"tests pass"}}, {"build", true, "ok", {}}};
  return r;
}

TEST(VerificationReport, BindingAndChecks) {
  const Evidence evidence = bound_evidence(kEvidenceA, EvidenceLevel::LocallyVerified, "r.json");
  const std::string binding =
      "required evidence missing: verification report disagrees with its work, source SHA, "
      "command, scope or verification-time binding";
  const std::string checks =
      "required evidence missing: verification report requires uniquely named passing "
      "checks with details and current acceptance references";
  // An empty message means the changed pair must still pass. A case changes both records when it
  // tests a value itself, and only one when it tests their disagreement.
  struct Case {
    std::function<void(CompletionReport&, Evidence&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](CompletionReport&, Evidence&) {}, ""},
      {[](CompletionReport& r, Evidence&) {
         // The SHA in upper case must still agree with the evidence.
         for (char& c : r.source_sha) c = static_cast<char>(std::toupper(c));
       },
       ""},
      {[](CompletionReport& r, Evidence& e) {
         // The repeated "a" shows that scopes are compared as sets, not as lists.
         r.scope = {"b", "a"};
         e.scope = {"a", "b", "a"};
       },
       ""},
      {[](CompletionReport& r, Evidence& e) { r.verified_at = *e.verified_at = kNow; }, ""},
      {[](CompletionReport& r, Evidence&) { r.work_item = "W-2"; }, binding},
      {[](CompletionReport& r, Evidence&) { r.command += " "; }, binding},
      {[](CompletionReport& r, Evidence& e) { r.command = *e.command = " "; }, binding},
      {[](CompletionReport& r, Evidence& e) { r.verified_at = *e.verified_at = kNow + 1; }, binding},
      {[](CompletionReport& r, Evidence& e) { r.verified_at = *e.verified_at = -1; }, binding},
      {[](CompletionReport&, Evidence& e) { e.verified_at = std::nullopt; }, binding},
      {[](CompletionReport&, Evidence& e) { e.source_sha = std::nullopt; }, binding},
      {[](CompletionReport& r, Evidence&) { r.checks.clear(); }, checks},
      {[](CompletionReport& r, Evidence&) { r.checks[1].passed = false; }, checks},
      {[](CompletionReport& r, Evidence&) { r.checks[1].name = "unit"; }, checks},
      {[](CompletionReport& r, Evidence&) { r.checks[1].details = ""; }, checks},
      {[](CompletionReport& r, Evidence&) { r.checks[1].criteria = {"retired criterion"}; }, checks},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Built anew for each case, so no change leaks into the next one.
    CompletionReport r = report();
    Evidence e = evidence;
    cases[i].change(r, e);
    auto s = completion::validate_verification_report(r, e, "W-1", kCriteria, kNow);
    // For a refusal, the word "passed" stands in when validation succeeds, so a wrongly accepted
    // report shows up as a text mismatch and error() is not read on a success.
    if (cases[i].message.empty())
      EXPECT_TRUE(s) << i << ": " << s.error().display();
    else
      EXPECT_EQ(s ? std::string("passed") : s.error().display(), cases[i].message) << i;
  }
}

TEST(VerificationReport, OnlyPassingChecksReferenceCriteria) {
  CompletionReport r = report();
  // The only check that names "builds" so far has failed, so the criterion has no reference yet.
  r.checks.push_back({"flaky", false, "failed", {"builds"}});
  EXPECT_FALSE(completion::find_acceptance_reference(r, "builds"));
  EXPECT_TRUE(completion::find_acceptance_reference(r, "tests pass"));
  // One passing check is enough, even though the failed one stays in the report.
  r.checks.push_back({"rerun", true, "ok", {"builds"}});
  EXPECT_TRUE(completion::find_acceptance_reference(r, "builds"));
}

}  // namespace
}  // namespace kiv::core::completion

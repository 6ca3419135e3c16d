/*
 * Pins what callers and people see of an error: the code, the message, the exact details of each
 * tested kind and the text made from them. Errors are mostly built through their factories and
 * sent through render_report, so a test covers typed details, record layouts, added constants and
 * redaction in one pass. Other cases hand JSON straight to render_details_text or
 * source_issue_name to reach shapes that the factories do not produce. The tests share no state
 * and can run in any order.
 */
#include "core/error_report.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/secrets/rejection.hpp"

namespace kiv::core {
namespace {

using secrets::SensitiveCategory;

// The codes are spelled out as literals because they do not follow from the kind's name: an intake
// preflight rejection reports SourceStale, and a required proposal the lower-case
// proposal_required.
TEST(ErrorReport, CodesMessagesAndDetailsByVariant) {
  struct Case {
    Error error;
    std::string code;
    std::optional<Json> details;
  };
  // The exact wording of a classifier refusal. Below, plain rule violations carry it with and
  // without an extra full stop and must get no details, which proves that the attached type
  // decides and not the text.
  const std::string credential = secrets::rejection_message(SensitiveCategory::Credential);
  const Case cases[] = {
      {Error::not_found("x"), "NotFound", std::nullopt},
      {Error::revision_conflict(3, 5), "RevisionConflict", Json::parse(R"({"expected":3,"actual":5})")},
      {Error::budget_exceeded(10, 4), "BudgetExceeded", Json::parse(R"({"required":10,"budget":4})")},
      {Error::proposal_required("01ARZ3NDEKTSV4RRFFQ69G5FAV", "why"), "proposal_required",
       Json::parse(
           R"({"proposal_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","reason":"why","source_write_performed":false})")},
      {Error::work_action_incomplete("P", "write", "why"), "WorkActionIncomplete",
       Json::parse(R"({"proposal_id":"P","stage":"write","reason":"why","source_write_performed":null})")},
      {Error::mutation_incomplete("P", "A", "r"), "MutationIncomplete",
       Json::parse(R"({"proposal_id":"P","attempt_event_id":"A","reason":"r"})")},
      {Error::checkpoint_incomplete("A", "r"), "CheckpointIncomplete",
       Json::parse(R"({"attempt_id":"A","reason":"r"})")},
      {Error::intake_preflight_rejected(Json::array({"i"}), true), "SourceStale",
       Json::parse(R"({"can_apply":false,"source_issues":["i"],"source_write_performed":true,
                      "runtime_write_performed":true,"intake_staged":true,"configuration_write_performed":false})")},
      {Error::protocol_unsupported(3, {1, 2}), "ProtocolUnsupported",
       Json::parse(
           R"({"requested":3,"supported":[1,2],"source_write_performed":false,"runtime_write_performed":false})")},
      {Error::capability_unavailable({"a"}, {"b"}), "CapabilityUnavailable",
       Json::parse(
           R"({"unknown":["a"],"unsupported":["b"],"source_write_performed":false,"runtime_write_performed":false})")},
      {secrets::rejection_error(SensitiveCategory::Credential), "RuleViolation",
       Json::parse(R"({"category":"credential","policy_version":6})")},
      {Error::rule_violation(credential), "RuleViolation", std::nullopt},
      {Error::rule_violation(credential + "."), "RuleViolation", std::nullopt},
      {Error::rule_violation("something else"), "RuleViolation", std::nullopt},
      {Error::from_workstream(WorkstreamError::of(WorkstreamErrorKind::AccessDenied)),
       "WorkstreamAccessDenied", std::nullopt},
  };
  for (const auto& c : cases) {
    ErrorReport r = render_report(c.error);
    EXPECT_EQ(r.code, c.code) << c.error.display();
    // Compares with the unredacted display text, so a row must not contain anything that redaction
    // would withhold; such input belongs in RedactsMessageAndDetails.
    EXPECT_EQ(r.message, c.error.display());
    // A fatal check, because the details are dereferenced below; a mismatch ends the test and the
    // later rows are not run.
    ASSERT_EQ(r.details.has_value(), c.details.has_value()) << c.error.display();
    if (!c.details) continue;
    Json expected = *c.details;
    // The next action is taken from the secrets code instead of being repeated in the table. Only
    // the classifier row gets this far with that kind, since the other rule violations have no
    // details and were passed over above.
    if (c.error.kind == ErrorKind::RuleViolation)
      expected["next_action"] = std::string(secrets::next_action(SensitiveCategory::Credential));
    // Compares parsed values, so the order of the keys in the table does not matter.
    EXPECT_EQ(*r.details, expected) << c.error.display();
  }
  // A file named outside where it may lie: the path as given, and nothing of the secret screen's.
  auto outside = render_report(Error::with_details(ErrorKind::RuleViolation, "file is outside",
                                                   RefusedPathDetails{.path = "../../etc/hosts"}));
  EXPECT_EQ(outside.code, "RuleViolation");
  // The message gains the prefix of its kind but not the path, which is found in the details
  // alone.
  EXPECT_EQ(outside.message, "rule violation: file is outside");
  EXPECT_EQ(*outside.details, Json::parse(R"({"path":"../../etc/hosts"})"));
  auto checkpoint = render_report(Error::checkpoint_revision_conflict(1, 2));
  // The four are expected, actual, revision_scope and next_action; a plain revision conflict has
  // the first two.
  EXPECT_EQ(checkpoint.details->size(), 4u);
  EXPECT_EQ((*checkpoint.details)["revision_scope"], "project");
  // This kind has no typed details, so the members checked here are the constants that details_of
  // adds.
  auto context = render_report(Error::context_incomplete("gap"));
  EXPECT_EQ((*context.details)["next_action"], std::string(kContextGapNotice));
  EXPECT_EQ((*context.details)["incomplete_checkpoint_allowed"], true);
}

TEST(ErrorReport, SensitiveSourceAndInvalidSource) {
  // Locator, pointer, line and column, in that order; the unset pointer must come out as null in
  // the JSON and as no Field line in the text.
  DiagnosticLocation at{"a.md", std::nullopt, 12, 4};
  auto plain = render_report(Error::sensitive_source("odd content", at));
  EXPECT_EQ(plain.code, "RuleViolation");
  EXPECT_EQ(*plain.details, Json::parse(R"({"location":{"locator":"a.md","pointer":null,"line":12,"column":4},
                                          "rule":"source.public_content",
                                          "repair":"Inspect the indicated source locally."})"));
  // With a category the classifier's members join location and rule, and the repair changes from
  // the fixed sentence to the category's next action.
  auto rejected =
      render_report(Error::sensitive_source(secrets::rejection_message(SensitiveCategory::EnvironmentDump),
                                            at, SensitiveCategory::EnvironmentDump));
  EXPECT_EQ((*rejected.details)["category"], "environment_dump");
  EXPECT_EQ((*rejected.details)["policy_version"], 6);
  EXPECT_EQ((*rejected.details)["repair"],
            std::string(secrets::next_action(SensitiveCategory::EnvironmentDump)));
  // Category and policy version stay in the JSON: the text shows only members that have a label.
  EXPECT_EQ(render_details_text(rejected.details),
            "\n  Source: a.md:12:4\n  Rule: source.public_content\n  Repair: " +
                std::string(secrets::next_action(SensitiveCategory::EnvironmentDump)));

  // Has a column but no line, so the text below must end the source at b.md; printing b.md:3 would
  // pass the column off as a line.
  SourceDiagnostic d{"bad heading", {"b.md", "/items/0", std::nullopt, 3}, "ledger.heading", "fix it"};
  auto invalid = render_report(Error::invalid_source(d));
  EXPECT_EQ(invalid.code, "InvalidInput");
  EXPECT_EQ(render_details_text(invalid.details),
            "\n  Source: b.md\n  Field: /items/0\n  Rule: ledger.heading\n  Repair: fix it");
}

// A refused intake's text names each source issue with its place, rule and
// repair, not only the JSON details; an issue of a folder's document names
// the document.
TEST(ErrorReport, RefusedIntakeTextListsEachSourceIssue) {
  const Json issues = Json::parse(R"([{"domain":"ledger","locator":"file:///p/tasks.yaml",
    "source":{"path":"tasks.yaml"},"error":{"code":"InvalidInput",
    "message":"invalid source: YAML ledger needs work_items, milestones or goals",
    "details":{"location":{"locator":"file:///p/tasks.yaml","line":1,"column":1,"pointer":""},
               "rule":"ledger.root","repair":"Add a root work_items, milestones or goals collection."}}},
    {"domain":"plan","locator":"file:///p/PLAN.md","error":{"code":"Io","message":"gone"}},
    {"domain":"decisions","locator":"file:///p/docs/adr/0003-go.md","source":{"path":"docs/adr"},
     "error":{"code":"SourceConflict","message":"source fingerprint conflict: conflicting"}}])");
  // Nothing was staged here; the write flags are part of the details but do not appear in the
  // text.
  const ErrorReport report = render_report(Error::intake_preflight_rejected(issues, false));
  EXPECT_EQ(report.code, "SourceStale");
  EXPECT_EQ(
      report.message,
      "source preflight rejected this mapping (no source is stale); fix each source issue, then apply again");
  // Covers the three ways to a name: the path wins over the locator for tasks.yaml, the plan has
  // no source and falls back to its locator, and the folder gains its document. Nested lines stand
  // four spaces in, two of their own and two from the outer call. The empty pointer still prints
  // its label, with the space after the colon.
  EXPECT_EQ(
      render_details_text(report.details),
      "\n  Source issue: ledger tasks.yaml: invalid source: YAML ledger needs work_items, milestones or goals"
      "\n    Source: file:///p/tasks.yaml:1:1\n    Field: \n    Rule: ledger.root"
      "\n    Repair: Add a root work_items, milestones or goals collection."
      "\n  Source issue: plan file:///p/PLAN.md: gone"
      "\n  Source issue: decisions docs/adr/0003-go.md: source fingerprint conflict: conflicting");
  // A folder's path that the locator does not hold, or holds as its end, names the folder.
  for (const char* locator : {"file:///p/other/0003-go.md", "file:///p/docs/adr", "file:///p/docs/adr/"})
    EXPECT_EQ(source_issue_name(
                  {{"domain", "decisions"}, {"locator", locator}, {"source", {{"path", "docs/adr"}}}}),
              "decisions docs/adr")
        << locator;
  // The mapping is the last resort and is shown as it stands; with no domain, nothing is put in
  // front.
  EXPECT_EQ(source_issue_name({{"mapping", "decisions|docs/adr"}}), "decisions|docs/adr");
  EXPECT_EQ(source_issue_name(Json::object()), "(unnamed source)");
}

TEST(ErrorReport, RedactsMessageAndDetails) {
  auto r = render_report(Error::not_found("password=hunter2"));
  EXPECT_EQ(r.code, "NotFound");
  // A hit replaces the whole message, including the harmless words in front of it, while the code
  // stays readable.
  EXPECT_EQ(r.message, "[sensitive content withheld]");
  auto i = render_report(Error::intake_preflight_rejected(Json::parse(R"([{"token":"t0k"}])"), false));
  // In the details a hit replaces one value and leaves the array, object and key in place, so the
  // issue can still be walked.
  EXPECT_EQ((*i.details)["source_issues"], Json::parse(R"([{"token":"[sensitive content withheld]"}])"));
  SourceDiagnostic d{"m", {"postgres://u:p@h/db", std::nullopt, 1, 1}, "r", "x"};
  // render_report redacts value by value before any text is built, so only the locator is lost and
  // position, rule and repair survive.
  EXPECT_EQ(render_details_text(render_report(Error::invalid_source(d)).details),
            "\n  Source: [sensitive content withheld]:1:1\n  Rule: r\n  Repair: x");
  // These details skip render_report, so the secret is met only in the finished text, and the
  // harmless rule line is withheld along with it.
  EXPECT_EQ(render_details_text(Json::parse(R"({"rule":"r","repair":"use password=hunter2"})")),
            "[sensitive content withheld]");
}

TEST(ErrorReport, DetailsTextSkipsWhatIsMissingOrMistyped) {
  EXPECT_EQ(render_details_text(std::nullopt), "");
  // The shape of a number from a revision conflict: without a member beside it, expected is not
  // shown.
  EXPECT_EQ(render_details_text(Json::parse(R"({"expected":1})")), "");
  EXPECT_EQ(render_details_text(Json::parse(R"({"location":{"locator":"a.md","line":12,"column":4}})")),
            "\n  Source: a.md:12:4");
  // A column without a line is dropped.
  EXPECT_EQ(render_details_text(Json::parse(R"({"location":{"locator":"a.md","column":4}})")),
            "\n  Source: a.md");
  // A negative line is refused and takes the valid column with it.
  EXPECT_EQ(render_details_text(Json::parse(R"({"location":{"locator":"a.md","line":-1,"column":4}})")),
            "\n  Source: a.md");
  // Without a locator the line has nothing to follow and is left out, but the pointer still gets
  // its own line.
  EXPECT_EQ(render_details_text(Json::parse(R"({"location":{"line":2,"pointer":"/x"}})")), "\n  Field: /x");
  // A rule of the wrong type is skipped alone; the repair after it is still shown.
  EXPECT_EQ(render_details_text(Json::parse(R"({"rule":5,"repair":"r"})")), "\n  Repair: r");
}

TEST(ErrorReport, JsonForm) {
  ErrorReport r = render_report(Error::revision_conflict(3, 5));
  // Compares the exact text, so order counts here: the report's own keys follow its layout, while
  // those inside details are sorted by name, which puts actual before expected.
  EXPECT_EQ(
      core::codec::to_text(r),
      R"({"code":"RevisionConflict","message":"revision conflict: expected 3, actual 5","details":{"actual":5,"expected":3}})");
  ErrorReport plain = render_report(Error::not_found("x"));
  // Without details the key is left out entirely, in the compact form and in the indented one
  // below.
  EXPECT_EQ(core::codec::to_text(plain), R"({"code":"NotFound","message":"not found: x"})");
  EXPECT_EQ(error_report_to_pretty_text(plain),
            "{\n  \"code\": \"NotFound\",\n  \"message\": \"not found: x\"\n}");
}

}  // namespace
}  // namespace kiv::core

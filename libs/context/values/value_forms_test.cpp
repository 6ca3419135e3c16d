/*
 * Pins the exact text of values and records in a context's outputs. The ValueForms tests cover
 * enum names, optionals and source states; the RecordViews tests build on bare_rule to check
 * single rules and nested list entries. Since whole strings are compared, a renamed key or a
 * changed field order shows up here.
 */
#include "context/values/value_forms.hpp"

#include <gtest/gtest.h>

#include "context/values/record_views.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"

namespace kiv::context::values {
namespace {

// The same enum value reads "Stale" in rendered text but "stale" in JSON, so the two sets of names
// must not be mixed. RealEnvironmentValidated and LocallyVerified also check positions inside the
// evidence table, where a shifted name would show.
TEST(ValueForms, DebugAndJsonFormsDiffer) {
  EXPECT_EQ(debug_name(core::SourceFreshness::Stale), "Stale");
  EXPECT_EQ(core::codec::to_text(core::SourceFreshness::Stale), "\"stale\"");
  EXPECT_EQ(debug_name(core::EvidenceLevel::LocallyVerified), "LocallyVerified");
  EXPECT_EQ(debug_name(core::EvidenceLevel::RealEnvironmentValidated), "RealEnvironmentValidated");
  EXPECT_EQ(debug_name(core::query::EvidenceCurrency::Historical), "Historical");

  EXPECT_EQ(core::codec::to_text(core::WorkStatus::InProgress), "\"in_progress\"");
  EXPECT_EQ(core::codec::to_text(store::projection::DecisionStatus::Superseded), "\"superseded\"");
  EXPECT_EQ(core::codec::to_text(std::optional<core::Severity>(core::Severity::Hard)), "\"hard\"");
  // An empty optional is written as null and is not skipped, which the rule layout relies on to
  // keep its keys.
  EXPECT_EQ(core::codec::to_text(std::optional<core::Severity>()), "null");
  EXPECT_EQ(core::codec::to_text(std::optional<core::Scope>(core::Scope{core::ScopeKind::Path, "src/"})),
            R"({"type":"path","value":"src/"})");
  EXPECT_EQ(core::codec::to_text(std::optional<core::Scope>()), "null");
}

TEST(ValueForms, SourceStateText) {
  store::records::SourceState s{.id = "01HZX3V8K9Q2M4N6P7R8S9T0VA",
                                .revision = 12,
                                .fingerprint = "sha256:ab",
                                .freshness = core::SourceFreshness::Stale,
                                .active = true};
  // The id is set above but does not appear: the text carries only revision, fingerprint,
  // freshness and the active flag.
  EXPECT_EQ(format_source_state(s), "r12 sha256:ab Stale active=true");
  EXPECT_EQ(format_source_state(std::nullopt), "unavailable/absent; see before_known");
}

// Leaves severity, scope and unresolved at their defaults, so the tests see how missing values are
// written.
core::Rule bare_rule() {
  core::Rule r;
  r.meta.id = "01HZX3V8K9Q2M4N6P7R8S9T0VC";
  r.meta.external_key = "R-1";
  r.meta.revision = 4;
  r.meta.source_ref = core::SourceRef{.source_id = "01HZX3V8K9Q2M4N6P7R8S9T0VD",
                                      .locator = "rules.md",
                                      .source_revision = 2,
                                      .source_fingerprint = "sha256:ab"};
  r.text = "Never push.";
  return r;
}

// A rule without severity or scope keeps both keys, null, in both JSON forms; the
// provenance is flattened into the rule.
TEST(RecordViews, RuleFormsKeepEveryKey) {
  core::Rule r = bare_rule();
  // The text form keeps declaration order, so "id" comes first and "unresolved" last, with the
  // empty list written as [].
  EXPECT_EQ(
      write_rule_json(r),
      R"({"id":"01HZX3V8K9Q2M4N6P7R8S9T0VC","external_key":"R-1","revision":4,"source_ref":{)"
      R"("source_id":"01HZX3V8K9Q2M4N6P7R8S9T0VD","locator":"rules.md","source_revision":2,)"
      R"("source_fingerprint":"sha256:ab","pointer":null,"start_line":null,"end_line":null,)"
      R"("section_fingerprint":null},"text":"Never push.","severity":null,"scope":null,"unresolved":[]})");
  core::Json v = serialize_rule(r);
  // `contains` is checked first so that a missing key cannot pass for a null one.
  EXPECT_TRUE(v.contains("severity") && v["severity"].is_null());
  EXPECT_TRUE(v.contains("scope") && v["scope"].is_null());
}

// Unlike the text form above, a Json value prints its keys sorted: "applicability" and "reasons"
// come before "rule", although `rule` is declared first.
TEST(RecordViews, ListEntriesPrintSortedKeys) {
  SourcedRule sourced{bare_rule(),
                      SourceRecord{.id = "01HZX3V8K9Q2M4N6P7R8S9T0VD",
                                   .project_id = "01HZX3V8K9Q2M4N6P7R8S9T0VA",
                                   .domain = "rules",
                                   .role = "primary",
                                   .locator = "rules.md",
                                   .freshness = core::SourceFreshness::Fresh,
                                   .config = core::Json::object()},
                      9};
  RuleApplicability entry{sourced, Applicability::NotApplicable, {}};
  std::string text = core::json::compact(core::codec::to_json(entry));
  EXPECT_TRUE(text.starts_with(R"({"applicability":"not_applicable","reasons":[],"rule":{"item":{)")) << text;
  // The revision 9 belongs to the SourcedRule and sits beside its `source`; the empty adapter is
  // written as "" and not dropped.
  EXPECT_NE(text.find(R"("project_revision":9,"source":{"adapter":"","config":{},)"), std::string::npos)
      << text;
  // Reading the value back must give an equal entry, which checks that rule_from_view undoes
  // rule_view for the nested rule.
  auto back = core::codec::read<RuleApplicability>(core::codec::to_json(entry));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, entry);
  EXPECT_EQ(
      core::json::compact(core::codec::to_json(UnavailableDependency{"01HZX3V8K9Q2M4N6P7R8S9T0VE", "W-2"})),
      R"({"edge_id":"01HZX3V8K9Q2M4N6P7R8S9T0VE","from_work_key":"W-2"})");
}

}  // namespace
}  // namespace kiv::context::values

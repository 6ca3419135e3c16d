/*
 * Feeds short Markdown texts through the two section adapters and checks the records, notes and
 * warnings that come out. The helpers heading and rules wrap each text in a fixture snapshot,
 * context and spec, so a case varies only the text, the options and, for headings, the domain.
 * Between them the cases show which of heading attribute, option and default wins for each
 * setting.
 */
#include "source/adapters/section_adapters.hpp"

#include <gtest/gtest.h>

#include <string>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::adapters {
namespace {

using core::Json;

// The domain is a parameter so that one helper reaches goals, plans and the refusal of other
// domains.
core::Result<core::Catalog> heading(std::string_view text, std::string domain = "goal",
                                    Json options = Json::object()) {
  return parse_heading_source(testing::file_snapshot(text), testing::context(),
                              testing::spec(std::move(domain), "markdown-heading-v1", std::move(options)));
}

core::Result<core::Catalog> rules(std::string_view text, Json options = Json::object()) {
  return parse_rules_source(testing::file_snapshot(text), testing::context(),
                            testing::spec("rules", "markdown-rules-v1", std::move(options)));
}

TEST(MarkdownSnapshot, CapComesBeforeScreening) {
  // Exactly the cap still parses, and one more byte is refused. The message spells the number out,
  // so a change of kMarkdownReadCap needs a change here too.
  std::string text(markdown::kMarkdownReadCap, 'x');
  EXPECT_TRUE(parse_markdown(testing::file_snapshot(text)));
  text += 'x';
  auto over = parse_markdown(testing::file_snapshot(text));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "source exceeds 2097152 byte read cap");
  // A refused screen is returned as it is.
  auto secret = parse_markdown(testing::file_snapshot("# Keys\nAKIAIOSFODNN7EXAMPLE\n"));
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind, core::ErrorKind::SensitiveSource);
}

TEST(HeadingAdapter, GoalsAndPlans) {
  // Three sections come from two headings, because the text before the first heading becomes a
  // section of its own, with the anchor preamble and the title Introduction.
  auto goals =
      heading("Why we do this.\n\n# Launch {#launch}\nSoon.\n\n## Ship it {status=ready priority=high}\n");
  ASSERT_TRUE(goals) << goals.error().display();
  ASSERT_EQ(goals->goals.size(), 3u);
  const core::Goal& intro = goals->goals[0];
  EXPECT_EQ(intro.meta.external_key, std::string(testing::kLocator) + "#preamble");
  EXPECT_EQ(intro.title, "Introduction");
  EXPECT_EQ(intro.summary, "Why we do this.");
  EXPECT_EQ(intro.status, "unknown");
  EXPECT_FALSE(intro.priority);
  EXPECT_EQ(goals->goals[1].meta.source_ref.pointer, "#launch");
  EXPECT_EQ(goals->goals[1].meta.source_ref.start_line, 3u);
  EXPECT_EQ(goals->goals[1].meta.source_ref.end_line, 5u);
  EXPECT_TRUE(goals->goals[1].meta.source_ref.section_fingerprint);
  EXPECT_EQ(goals->goals[2].status, "ready");
  EXPECT_EQ(goals->goals[2].priority, "high");
  EXPECT_TRUE(goals->warnings.empty());

  // key_prefix replaces the locator in the key.
  auto prefixed =
      heading("# Launch {status=}\n", "goal", Json{{"key_prefix", "GOALS"}, {"status", "planned"}});
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->goals[0].meta.external_key, "GOALS#launch");
  EXPECT_EQ(prefixed->goals[0].status, "");  // an empty attribute wins over the option
  EXPECT_EQ(heading("# Launch\n", "goal", Json{{"status", "planned"}})->goals[0].status, "planned");

  // The heading says x and the option milestone; the option must win, since kind is not read from
  // attributes.
  auto plans = heading("# Phase {kind=x}\nbody\n", "plan", Json{{"kind", "milestone"}});
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->plans.size(), 1u);
  EXPECT_EQ(plans->plans[0].kind, "milestone");
  EXPECT_EQ(heading("# Phase\n", "plan")->plans[0].kind, "markdown_section");

  EXPECT_EQ(heading("# A\n", "rules").error().text, "heading adapter requires goal or plan domain");
  // One option has a wrong type and the other an unknown name; both must be refused while the
  // options load.
  for (const Json& bad : {Json{{"status", 3}}, Json{{"colour", "red"}}}) {
    auto r = heading("# A\n", "goal", bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Markdown options: ")) << r.error().text;
  }
}

TEST(RulesAdapter, ResolvedAndUnresolvedParts) {
  auto full = rules("# Paths {severity=hard scope=path value=src/}\nKeep it tidy.\n");
  ASSERT_TRUE(full) << full.error().display();
  const core::Rule& r = full->rules[0];
  EXPECT_EQ(r.severity, core::Severity::Hard);
  EXPECT_EQ(r.scope, (core::Scope{core::ScopeKind::Path, "src/"}));
  EXPECT_TRUE(r.unresolved.empty());
  EXPECT_EQ(r.text, "Paths\n\nKeep it tidy.");
  EXPECT_TRUE(full->warnings.empty());

  // Nothing is set on the heading or in the options, so both notes appear, severity before scope,
  // and the rule is still produced.
  auto bare = rules("# Be kind\n");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->rules[0].severity);
  EXPECT_FALSE(bare->rules[0].scope);
  EXPECT_EQ(bare->rules[0].unresolved,
            (std::vector<std::string>{"severity unresolved: not specified",
                                      "scope unresolved: type=not specified, explicit value required"}));
  EXPECT_EQ(bare->warnings,
            (std::vector<std::string>{"#be-kind: severity unresolved: not specified",
                                      "#be-kind: scope unresolved: type=not specified, explicit "
                                      "value required"}));
  // The separator is added even when the body is empty.
  EXPECT_EQ(bare->rules[0].text, "Be kind\n\n");

  // Hard fails on its capital letter alone. The scope has a value, x, but folder is not a known
  // scope type, so the same note appears.
  auto odd = rules("# A {severity=Hard scope=folder value=x}\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->rules[0].unresolved,
            (std::vector<std::string>{"severity unresolved: Hard",
                                      "scope unresolved: type=folder, explicit value required"}));

  // A takes all three settings from the options and keeps the spaces around src. B's blank
  // attribute hides the option's usable value, so its scope stays unresolved although the type is
  // known.
  auto from_options =
      rules("# A\n# B {value=\" \"}\n", Json{{"scope", "path"}, {"value", " src "}, {"severity", "info"}});
  ASSERT_TRUE(from_options);
  EXPECT_EQ(from_options->rules[0].scope, (core::Scope{core::ScopeKind::Path, " src "}));
  EXPECT_EQ(from_options->rules[0].severity, core::Severity::Info);
  EXPECT_EQ(from_options->rules[1].unresolved,
            std::vector<std::string>{"scope unresolved: type=path, explicit value required"});

  // Calls the parser directly, since the rules helper fixes the domain.
  EXPECT_EQ(parse_rules_source(testing::file_snapshot("# A\n"), testing::context(),
                               testing::spec("goal", "markdown-rules-v1"))
                .error()
                .text,
            "rules adapter requires rules domain");
}

}  // namespace
}  // namespace kiv::source::adapters

/*
 * Runs small YAML texts through parse_yaml_ledger and checks either the Catalog that comes back or
 * the refusal. Each case goes through parse, which wraps the text in a fixture snapshot and
 * supplies a context and, unless the case brings its own, a plain ledger spec. Refused cases then
 * go through diagnostic, which takes the structured location out of the error so that rule,
 * pointer, line and column can be checked apart from the wording. The workstream cases build their
 * text from two helpers, so that only the definitions and items differ between them.
 */
#include "source/yaml_ledger/yaml_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::yaml_ledger {
namespace {

using core::Json;

// The two ids differ only in their last character, R and S, so look there when an ownership check
// fails.
constexpr const char* kWs1 = "01HZX5ZZKBKACTAV9WEVGEMMVR";
constexpr const char* kWs2 = "01HZX5ZZKBKACTAV9WEVGEMMVS";

core::Result<core::Catalog> parse(std::string_view text,
                                  manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1")) {
  return parse_yaml_ledger(testing::file_snapshot(text), testing::context(), spec);
}

// The expectations here do not stop the test, so a parse that succeeds, or an error without a
// diagnostic, yields the empty `none` and the caller's own checks then fail too, instead of a null
// being dereferenced.
core::SourceDiagnostic diagnostic(const core::Result<core::Catalog>& r) {
  static const core::SourceDiagnostic none;
  EXPECT_FALSE(r);
  if (r) return none;
  const core::SourceDiagnostic* d = r.error().details<core::SourceDiagnostic>();
  EXPECT_NE(d, nullptr) << r.error().display();
  return d ? *d : none;
}

TEST(YamlLedger, CapDomainAndSyntax) {
  // 4194304 + 1 bytes is the smallest text over the cap. The spec also has the wrong domain, so
  // getting the cap's message shows that the cap is checked before the domain.
  std::string big(kYamlReadCap + 1, ' ');
  auto capped = parse(big, testing::spec("plan", "yaml-ledger-v1"));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text, "source exceeds 4194304 byte read cap");
  EXPECT_EQ(parse("work_items: []\n", testing::spec("plan", "yaml-workstream-ledger-v1")).error().text,
            "yaml-ledger-v1 requires the ledger domain");

  // The third line is indented by three spaces, between the dash at two and the key `id` at four,
  // so it fits no open block. The reported line must therefore be 3, counted from one.
  auto bad = parse("work_items:\n  - id: a\n   title: [x\n");
  core::SourceDiagnostic d = diagnostic(bad);
  EXPECT_EQ(bad.error().code(), "InvalidInput");
  EXPECT_EQ(bad.error().display(), "invalid source: invalid YAML ledger document");
  EXPECT_EQ(d.rule, "yaml.syntax");
  EXPECT_EQ(d.location.locator, testing::kLocator);
  EXPECT_FALSE(d.location.pointer);
  EXPECT_TRUE(d.location.line && d.location.column);
  EXPECT_EQ(*d.location.line, 3u);

  // With no content there is no place to point at, so the diagnostic carries no line.
  for (std::string_view text : {"", "# only a comment\n"}) {
    core::SourceDiagnostic empty = diagnostic(parse(text));
    EXPECT_FALSE(empty.location.line) << text;
  }
  // The third text holds two documents, and a ledger must be exactly one; it falls under the same
  // rule as a text with none.
  for (std::string_view text : {"", "# only a comment\n", "a: 1\n---\nb: 2\n"}) {
    core::SourceDiagnostic empty = diagnostic(parse(text));
    EXPECT_EQ(empty.rule, "yaml.syntax") << text;
    EXPECT_EQ(empty.location.locator, testing::kLocator) << text;
  }
  // The byte 0xff never occurs in UTF-8. Only the start of the message is compared, because the
  // rest describes the bad byte.
  auto not_utf8 = parse("work_items: [\xff]\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().text.starts_with("source must be UTF-8: ")) << not_utf8.error().text;
}

TEST(YamlLedger, DiagnosticsPointIntoTheFileAsWritten) {
  // The option says that the canonical field title is written as name in the file, so the
  // diagnostic has to speak of name. The value 5 follows four spaces and the six characters of
  // "name: ", which puts it at column 11, counted from one.
  Json options = {{"field_map", {{"title", "name"}}}};
  auto mapped =
      parse("work_items:\n  - id: a\n    name: 5\n", testing::spec("ledger", "yaml-ledger-v1", options));
  core::SourceDiagnostic d = diagnostic(mapped);
  EXPECT_EQ(d.rule, "ledger.string");
  EXPECT_EQ(d.location.pointer, "/work_items/0/name");
  EXPECT_EQ(d.location.line, 3u);
  EXPECT_EQ(d.location.column, 11u);
  EXPECT_EQ(d.location.locator, testing::kLocator);

  // A field the mapping does not name, and goals, keep their pointers.
  core::SourceDiagnostic plain = diagnostic(
      parse("goals:\n  - id: g\n    title: 5\n", testing::spec("ledger", "yaml-ledger-v1", options)));
  EXPECT_EQ(plain.location.pointer, "/goals/0/title");
  EXPECT_EQ(plain.location.line, 3u);

  // In a JSON Pointer a slash inside a member name is written ~1, so the source name a/b must
  // appear as a~1b; unescaped it would read as two steps.
  Json slash = {{"field_map", {{"title", "a/b"}}}};
  core::SourceDiagnostic escaped = diagnostic(
      parse("work_items:\n  - id: a\n    a/b: 5\n", testing::spec("ledger", "yaml-ledger-v1", slash)));
  EXPECT_EQ(escaped.location.pointer, "/work_items/0/a~1b");
  EXPECT_EQ(escaped.location.line, 3u);

  // The root diagnostic addresses the whole document.
  core::SourceDiagnostic root = diagnostic(parse("other: 1\n"));
  EXPECT_EQ(root.rule, "ledger.root");
  EXPECT_EQ(root.location.pointer, "");
}

TEST(YamlLedger, ValuesAndCatalog) {
  auto c = parse(
      "work_items:\n"
      "  - id: W-1\n"
      "    title: !note tagged\n"
      "    status: in_progress\n"
      "    score: .nan\n");
  ASSERT_FALSE(c);  // a tagged title is a mapping, not text
  EXPECT_EQ(diagnostic(c).location.pointer, "/work_items/0/title");

  // Here work_items is a mapping, whose keys give the external keys. The number 2 becomes the text
  // "2" and comes before "W-1", although the file has it second. The score .nan has no JSON
  // number, so the item ends up without a score.
  auto ok = parse("work_items:\n  W-1: {title: One, status: ready, score: .nan}\n  2: {status: done}\n");
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok->work_items.size(), 2u);
  EXPECT_EQ(ok->work_items[0].meta.external_key, "2");
  EXPECT_FALSE(ok->work_items[1].score);
  EXPECT_EQ(ok->work_items[1].meta.source_ref.source_revision, 5u);
}

// Definitions must arrive as whole lines, each ending in a newline, because the work_items key is
// appended straight after them.
std::string workstream_ledger(std::string_view definitions, std::string_view items) {
  return "workstreams:\n  version: 1\n  definitions:\n" + std::string(definitions) + "work_items:\n" +
         std::string(items);
}

std::string definition(const char* id, const char* key) {
  return std::string("    - {id: ") + id + ", external_key: " + key + ", title: " + key +
         ", state: active, authority_version: 1, goal_keys: [], acceptance_contracts: []}\n";
}

TEST(YamlLedger, Workstreams) {
  auto spec = testing::spec("ledger", "yaml-workstream-ledger-v1");
  auto ok = parse(workstream_ledger(definition(kWs1, "core") + definition(kWs2, "docs"),
                                    "  - {id: a, workstream: docs}\n  - {id: b, workstream: core}\n"),
                  spec);
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_TRUE(ok->workstream_projection);
  const auto& p = *ok->workstream_projection;
  EXPECT_EQ(p.catalog.project_id, testing::kProject);
  ASSERT_EQ(p.catalog.workstreams.size(), 2u);
  ASSERT_EQ(p.ownership.size(), 2u);
  // Item a names docs, the second definition, so its owner is kWs2: owners are matched by key, not
  // by position.
  EXPECT_EQ(p.ownership[0].workstream_id, kWs2);
  EXPECT_EQ(p.ownership[0].work_item_id, ok->work_items[0].meta.id);

  auto none = parse("work_items:\n  - {id: a}\n", spec);
  EXPECT_EQ(diagnostic(none).rule, "workstreams.catalog");
  EXPECT_EQ(diagnostic(none).location.pointer, "/workstreams");
  // The ledger has no workstreams member at all, so the pointer names the absent place and there
  // is no line to give.
  EXPECT_EQ(diagnostic(none).location.line, std::nullopt);

  auto v2 = parse(
      "workstreams:\n  version: 2\n  definitions:\n" + definition(kWs1, "core") + "work_items: []\n", spec);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().code(), "WorkstreamProtocolUnsupported");

  auto unowned = parse(workstream_ledger(definition(kWs1, "core"), "  - {id: a}\n"), spec);
  EXPECT_EQ(diagnostic(unowned).rule, "workstreams.ownership");
  EXPECT_EQ(diagnostic(unowned).location.pointer, "/work_items/0/workstream");
  // The key is defined as core; Core does not match it, since keys are compared with their case.
  auto cased = parse(workstream_ledger(definition(kWs1, "core"), "  - {id: a, workstream: Core}\n"), spec);
  EXPECT_EQ(diagnostic(cased).rule, "workstreams.ownership");

  // Under the plain adapter the declarations are refused, not silently ignored.
  auto in_plain = parse(workstream_ledger(definition(kWs1, "core"), "  - {id: a, workstream: core}\n"));
  ASSERT_FALSE(in_plain);
  EXPECT_EQ(in_plain.error().kind, core::ErrorKind::Unsupported);
  EXPECT_EQ(in_plain.error().text, "workstream declarations require yaml-workstream-ledger-v1");

  // Without items the projection is still present, with an empty ownership list.
  auto empty = parse(workstream_ledger(definition(kWs1, "core"), "  []\n"), spec);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->workstream_projection->ownership.empty());
}

}  // namespace
}  // namespace kiv::source::yaml_ledger

/*
 * Runs literal JSON documents through validate_ledger_document and compares either the first
 * problem reported or the whole Catalog produced. Refusals are table driven: located diagnostics
 * are flattened into a Diagnosis for comparison, while conflicts, which are checked by kind and
 * text, have a table of their own. The accepting tests pin defaults, warnings, edge order and
 * source pointers, so a change in the order in which fields are read shows up here too. The
 * documents never pass through a YAML parser, and the snapshot's own text is unrelated to them.
 */
#include "source/yaml_ledger/ledger_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/testing/json.hpp"
#include "source/testing/ledger_fixtures.hpp"

namespace kiv::source::yaml_ledger {
namespace {

using core::Json;
using testing::kProject;

using core::testing::j;

// The document is handed over ready made, so the snapshot only supplies provenance and its text
// need not match. It is static, so calls in one run share the same one.
core::Result<core::Catalog> validate(const Json& document, const mapping::LedgerMapping& mapping = {},
                                     bool workstreams = false) {
  static const locator::SourceSnapshot snapshot = testing::file_snapshot("ledger: yes\n");
  return validate_ledger_document(snapshot, testing::context(), mapping, workstreams, document);
}

// A refused document fails the test with its text and error, then yields an empty catalog, so the
// caller's later checks run on a real value and not on a missing result.
core::Catalog valid(std::string_view text) {
  auto c = validate(j(text));
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().display());
  return c ? *c : core::Catalog{};
}

// Flat copy of the compared parts of a result. Its strings are owned, so it outlives the temporary
// result it was taken from.
struct Diagnosis {
  std::string rule;
  std::string message;
  std::string pointer;
};

// Outcomes without a diagnostic are put in parentheses, which no ledger rule name has, so they
// can't be mistaken for one. A missing pointer reads "(none)" because the empty string is a valid
// pointer: it names the document root, as the ledger.root rows expect.
Diagnosis diagnosis_of(const core::Result<core::Catalog>& r) {
  if (r) return {"(passed)", "", ""};
  const core::SourceDiagnostic* d = r.error().details<core::SourceDiagnostic>();
  if (!d) return {"(" + r.error().display() + ")", "", ""};
  return {d->rule, d->message, d->location.pointer.value_or("(none)")};
}

// Each document holds one problem, so a row does not depend on which rule is checked first.
TEST(LedgerValidation, Diagnostics) {
  struct Case {
    std::string document;
    std::string rule;
    std::string message;
    std::string pointer;
  };
  // Pointers go down to the innermost value at fault: the null in ["x",null] is reported at
  // tags/1, a missing identity at the record itself. For two names that disagree, the pointer
  // names the first of the pair, as in external_key against id. The three score rows cover a
  // string, a float with a whole value (3.0 is refused too) and 9223372036854775808, which is 2^63
  // and so one above the largest signed 64-bit integer.
  const Case cases[] = {
      {R"([])", "ledger.root", "YAML ledger needs work_items, milestones or goals", ""},
      {R"({"other":1})", "ledger.root", "YAML ledger needs work_items, milestones or goals", ""},
      {R"({"work_items":5})", "ledger.collection", "collection must be a list or keyed map", "/work_items"},
      {R"({"work_items":["x"]})", "ledger.record", "record must be a mapping", "/work_items/0"},
      {R"({"work_items":[{"title":"t"}]})", "ledger.identity", "record needs an id or external_key",
       "/work_items/0"},
      {R"({"work_items":[{"id":"   "}]})", "ledger.identity", "record needs an id or external_key",
       "/work_items/0"},
      {R"({"work_items":[{"id":7}]})", "ledger.string", "field must be a string", "/work_items/0/id"},
      {R"({"work_items":[{"id":"a","external_key":"b"}]})", "ledger.alias_conflict",
       "conflicting external_key and id", "/work_items/0/external_key"},
      {R"({"work_items":[{"id":"a","score":"3"}]})", "ledger.integer", "score must be an integer",
       "/work_items/0/score"},
      {R"({"work_items":[{"id":"a","score":3.0}]})", "ledger.integer", "score must be an integer",
       "/work_items/0/score"},
      {R"({"work_items":[{"id":"a","score":9223372036854775808}]})", "ledger.integer",
       "score must be an integer", "/work_items/0/score"},
      {R"({"work_items":[{"id":"a","archived":"true"}]})", "ledger.boolean", "field must be boolean",
       "/work_items/0/archived"},
      {R"({"work_items":[{"id":"a","tags":["x",null]}]})", "ledger.nonnull_string", "list contains null",
       "/work_items/0/tags/1"},
      {R"({"work_items":[{"id":"a","tags":5}]})", "ledger.string_list",
       "field must be a string or string list", "/work_items/0/tags"},
      {R"({"work_items":[{"id":"a","evidence_level":"designed","verification":{"evidence_level":"released"}}]})",
       "ledger.alias_conflict", "conflicting evidence levels", "/work_items/0/evidence_level"},
      {R"({"work_items":[{"id":"a","ordinary_completion":{"note":"x"}}]})", "ledger.ordinary_completion",
       "ordinary completion record has invalid fields", "/work_items/0/ordinary_completion"},
      {R"({"work_items":[{"id":"a","dependencies":"W-2"}]})", "ledger.dependencies",
       "dependencies must be a list", "/work_items/0/dependencies"},
      {R"({"work_items":[{"id":"a","depends_on":[{"required":false}]}]})", "ledger.dependency_identity",
       "dependency needs id or key", "/work_items/0/depends_on/0"},
      {R"({"work_items":[{"id":"a","depends_on":[null]}]})", "ledger.dependency_identity",
       "dependency cannot be null", "/work_items/0/depends_on/0"},
      {R"({"work_items":[{"id":"a","depends_on":[3]}]})", "ledger.string", "field must be a string",
       "/work_items/0/depends_on/0"},
      {R"({"work_items":[{"id":"a","evidence":"r.md"}]})", "ledger.evidence", "evidence must be a list",
       "/work_items/0/evidence"},
      {R"({"work_items":[{"id":"a","evidence":[{"summary":"s"}]}]})", "ledger.evidence_locator",
       "evidence reference needs a locator", "/work_items/0/evidence/0"},
      {R"({"work_items":[{"id":"a","evidence":[" "]}]})", "ledger.evidence_locator",
       "evidence reference needs a locator", "/work_items/0/evidence/0"},
      {R"({"work_items":[{"id":"a","evidence":[{"path":"p","summary":1}]}]})", "ledger.string",
       "field must be a string", "/work_items/0/evidence/0/summary"},
      {R"({"goals":[{"id":"g","success_criteria":["a"],"acceptance":["b"]}]})", "ledger.alias_conflict",
       "conflicting success_criteria and acceptance", "/goals/0/success_criteria"},
      {R"({"workstreams":{},"work_items":[]})",
       "(unsupported: workstream declarations require "
       "yaml-workstream-ledger-v1)",
       "", ""},
  };
  for (const Case& c : cases) {
    Diagnosis d = diagnosis_of(validate(j(c.document)));
    // A rule that opens with a parenthesis marks the row whose error carries no SourceDiagnostic.
    // The text compared is the one given here, in the form diagnosis_of builds from the error's
    // display text.
    std::string expected_rule = c.rule.starts_with("(")
                                    ? "(operation is not implemented: workstream declarations "
                                      "require yaml-workstream-ledger-v1)"
                                    : c.rule;
    EXPECT_EQ(d.rule, expected_rule) << c.document;
    // Such an error has no message or pointer of its own to compare.
    if (c.rule.starts_with("(")) continue;
    EXPECT_EQ(d.message, c.message) << c.document;
    EXPECT_EQ(d.pointer, c.pointer) << c.document;
  }
  // The table leaves out the error kind, the display text and the repair hint, so one case checks
  // them in full.
  auto score = validate(j(R"({"work_items":[{"id":"a","score":"3"}]})"));
  ASSERT_FALSE(score);
  EXPECT_EQ(score.error().kind, core::ErrorKind::InvalidSource);
  EXPECT_EQ(score.error().display(), "invalid source: score must be an integer");
  EXPECT_EQ(score.error().details<core::SourceDiagnostic>()->repair, "Use an unquoted integer.");
}

// Conflicts are errors of kind SourceConflict with plain text, so the place, where there is one,
// is part of the text and not a separate pointer.
TEST(LedgerValidation, Conflicts) {
  struct Case {
    std::string document;
    std::string text;
  };
  // Duplicates are found after the spellings are reduced to one identity: id "a" meets
  // external_key "a", the bare dependency "b" meets {"key":"b"}, and the evidence "p" meets
  // {"path":"p"}.
  const Case cases[] = {
      {R"({"work_items":{"W-1":{"id":"W-2"}}})", "/work_items/W-1: map key and entity key differ"},
      {R"({"work_items":[{"id":"a"},{"external_key":"a"}]})", "duplicate work_items key a"},
      {R"({"work_items":[{"id":"a","dependencies":["b",{"key":"b"}]}]})",
       "/work_items/0: duplicate dependency b"},
      {R"({"work_items":[{"id":"a","evidence":["p",{"path":"p"}]}]})",
       "/work_items/0: duplicate evidence locator p"},
  };
  for (const Case& c : cases) {
    auto r = validate(j(c.document));
    ASSERT_FALSE(r) << c.document;
    EXPECT_EQ(r.error().kind, core::ErrorKind::SourceConflict) << c.document;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(LedgerValidation, RecordsAndDefaults) {
  // A null collection counts as present but empty: the document passes the root check that
  // {"other":1} fails, and yields nothing.
  EXPECT_EQ(valid(R"({"work_items":null})"), core::Catalog{});
  // The key a/b~c needs both pointer escapes: "~" becomes "~0" and "/" becomes "~1", giving
  // a~1b~0c. The stored key and the title that defaults to it stay unescaped. The same key may
  // also name a goal, as identities are unique per collection.
  core::Catalog keyed = valid(R"({"work_items":{"a/b~c":{},"B":{"title":"b"}},"goals":[{"id":"a/b~c"}]})");
  ASSERT_EQ(keyed.work_items.size(), 2u);
  EXPECT_EQ(keyed.work_items[0].meta.external_key, "B");  // byte order: B before a
  EXPECT_EQ(keyed.work_items[1].meta.source_ref.pointer, "/work_items/a~1b~0c");
  EXPECT_EQ(keyed.work_items[1].title, "a/b~c");
  EXPECT_EQ(keyed.goals[0].status, "unknown");

  // One item sets nearly every optional field and the second almost none, so values read and
  // defaults are checked side by side, along with the order of the warnings.
  core::Catalog c = valid(R"({"milestones":[{"id":"M"}],"work_items":[
      {"id":" W","status":"ready","score":-2,"evidence_level":"Implemented","tags":"one, two",
       "deliverables":["d"],"required_for_v1":true,"milestone":"M","goals":["G","G"],
       "dependencies":[{"key":"X","required":false}],"evidence":["r.md"]},
      {"id":"Y","evidence_level":"none"}]})");
  // A milestone becomes a plan of kind "milestone", and its title falls back to its id.
  ASSERT_EQ(c.plans.size(), 1u);
  EXPECT_EQ(c.plans[0].title, "M");
  EXPECT_EQ(c.plans[0].kind, "milestone");
  ASSERT_EQ(c.work_items.size(), 2u);
  const core::WorkItem& w = c.work_items[0];
  // The leading space is kept: an id of blanks alone is refused, but others are not trimmed.
  EXPECT_EQ(w.meta.external_key, " W");
  EXPECT_EQ(w.status, core::WorkStatus::Ready);
  EXPECT_EQ(w.score, -2);
  // Evidence levels are case sensitive: "Implemented" gives Unknown and a warning, whereas "none"
  // below means no level at all and gives no warning.
  EXPECT_EQ(w.evidence_level, core::EvidenceLevel::Unknown);
  // A single string becomes a list of one; it is not split at the comma.
  EXPECT_EQ(w.tags, std::vector<std::string>{"one, two"});
  EXPECT_EQ(w.paths, std::vector<std::string>{"d"});
  EXPECT_TRUE(w.required);
  EXPECT_EQ(c.work_items[1].evidence_level, std::nullopt);
  EXPECT_EQ(c.work_items[1].raw_status, "");
  EXPECT_EQ(c.work_items[1].status, core::WorkStatus::Unknown);
  // A level warning points at the record, a status warning at the field. An absent status is read
  // as the empty raw status and so warns as well.
  EXPECT_EQ(c.warnings,
            (std::vector<std::string>{"/work_items/0: unknown evidence level \"Implemented\"",
                                      "/work_items/1/status: unknown raw status \"\"; no transition "
                                      "inferred"}));

  // One dependency, one milestone and two goals make four edges, in that order.
  ASSERT_EQ(c.edges.size(), 4u);
  EXPECT_EQ(c.edges[0].relation, "depends_on");
  EXPECT_FALSE(c.edges[0].required);
  EXPECT_EQ(c.edges[0].source_ref.pointer, "/work_items/0/dependencies/0");
  EXPECT_EQ(c.edges[1].relation, "part_of");
  EXPECT_EQ(c.edges[1].to_kind, core::EntityKind::Plan);
  EXPECT_EQ(c.edges[2].relation, "supports");
  EXPECT_EQ(c.edges[3].to_key, "G");  // a repeated goal key gives a second edge
  // Goal edges point at the whole field, while a dependency edge points at its own list entry.
  EXPECT_EQ(c.edges[2].source_ref.pointer, "/work_items/0/goals");
  EXPECT_EQ(c.edges[0].project_id, kProject);

  ASSERT_EQ(c.evidence.size(), 1u);
  // The evidence key is the item's key, "/evidence/" and the locator, so one file cited by two
  // items gives two distinct keys.
  EXPECT_EQ(c.evidence[0].external_key, " W/evidence/r.md");
  EXPECT_EQ(c.evidence[0].summary, "Evidence reference; not yet verified by KIV");
  EXPECT_EQ(c.evidence[0].work_item_id, w.meta.id);
  EXPECT_EQ(c.evidence[0].source_ref->pointer, "/work_items/0/evidence/0");
  EXPECT_EQ(c.evidence[0].scope, std::vector<std::string>{" W"});
}

// The field map goes from the ledger's name to the source's name, so depends_on is read from
// "after" and the edge's pointer keeps the source spelling.
TEST(LedgerValidation, MappedFieldsAndEdgePointers) {
  mapping::LedgerMapping m;
  m.field_map["depends_on"] = "after";
  m.status_map["done"] = "completed";
  auto c = validate(j(R"({"work_items":[{"id":"a","after":["b"],"status":"Done"}]})"), m);
  ASSERT_TRUE(c) << c.error().display();
  // The status map's "done" matches "Done" without regard to case, and the raw status keeps the
  // author's spelling.
  EXPECT_EQ(c->work_items[0].status, core::WorkStatus::Completed);
  EXPECT_EQ(c->work_items[0].raw_status, "Done");
  ASSERT_EQ(c->edges.size(), 1u);
  EXPECT_EQ(c->edges[0].source_ref.pointer, "/work_items/0/after/0");
}

}  // namespace
}  // namespace kiv::source::yaml_ledger

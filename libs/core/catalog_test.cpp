/*
 * Pins down how catalog records and their source references are read from JSON and written back:
 * which members are required, which may be null or absent, and what error text a bad value gives.
 * The tests build a valid JSON object, change one member through small helpers, and then read it
 * as a record. Projected records get a common set of provenance members merged into their own
 * object, matching the flattened form the codec expects. Writing is checked in the compact, pretty
 * and Json value forms, mostly by reading the result back and comparing records.
 */
#include "core/catalog.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core {
namespace {

constexpr std::string_view kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

using core::testing::j;

// The four provenance members a projected record carries beside its own.
Json meta_members() {
  // The record's id is in lower case on purpose, while the source id is in upper case; the reading
  // test relies on this to show that identifiers are normalised to upper case.
  return j(R"({"id":"01arz3ndektsv4rrffq69g5fav","external_key":"K1","revision":2,
               "source_ref":{"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"plan.md","source_revision":1,
                             "source_fingerprint":"sha256:ab","pointer":null,"start_line":3,"end_line":9,
                             "section_fingerprint":null}})");
}

// Takes its argument by value and adds the provenance at the top level, not under a `meta` key. A
// member of the same name in the argument would be overwritten.
Json with_meta(Json own) {
  const Json meta = meta_members();
  for (const auto& [key, value] : meta.items()) own[key] = value;
  return own;
}

// Holds the required members and leaves out the optional ones, so tests can add an optional member
// or remove a required one without first undoing anything.
Json work_item_json() {
  return with_meta(j(R"({"title":"Ship","required":true,"raw_status":"Ready","status":"ready","summary":"",
                         "next_action":"","acceptance":[],"tags":[],"paths":[]})"));
}

// Returns the marker "(read)" when the value is unexpectedly accepted, so the caller's comparison
// fails with a readable result and no error is taken from a success. It also checks that a refusal
// is of the Json kind, which callers then needn't repeat.
template <class T>
std::string error_of(const Json& value) {
  auto r = codec::read<T>(value);
  if (r) return "(read)";
  EXPECT_EQ(r.error().kind, ErrorKind::Json);
  return r.error().display();
}

// Works on its own copy, as does the helper below, so one base value can serve many cases and
// calls can be nested to change several members.
Json without(Json value, const char* key) {
  value.erase(key);
  return value;
}

Json with(Json value, const char* key, Json member) {
  value[key] = std::move(member);
  return value;
}

TEST(WorkItemReading, RequiredOptionalAndDefaulted) {
  auto item = codec::read<WorkItem>(work_item_json());
  ASSERT_TRUE(item) << item.error().display();
  // The member is absent from the input, so this is the default at work. Absence is allowed but
  // null is not, as the first failing case shows.
  EXPECT_FALSE(item->archived);
  EXPECT_EQ(item->meta.id, kId);  // lower case reads as the same identifier
  EXPECT_EQ(item->meta.source_ref.start_line, 3u);
  EXPECT_EQ(item->status, WorkStatus::Ready);

  // Every optional member given as null reads like the same member left out.
  Json nulls = work_item_json();
  // These members are optional in the record, unlike `archived`, which has a default but refuses
  // null. An optional member added to the record belongs in this list too.
  for (const char* key : {"ordinary_completion", "kind", "owner", "priority", "milestone", "score",
                          "evidence_level", "blocker"})
    nulls[key] = nullptr;
  EXPECT_EQ(*codec::read<WorkItem>(nulls), *item);

  EXPECT_TRUE(codec::read<WorkItem>(with(work_item_json(), "archived", true))->archived);
  EXPECT_EQ(codec::read<WorkItem>(with(work_item_json(), "score", -3))->score, -3);
  // An unknown member is skipped whatever its shape, here an array holding an object, and the
  // members around it still read normally.
  EXPECT_EQ(codec::read<WorkItem>(with(work_item_json(), "goal", j("[1,{}]")))->title, "Ship");

  struct Case {
    Json value;
    std::string_view message;
  };
  // The messages are matched as substrings, so some entries give just the telling part. Two
  // numbers sit on edges: 9223372036854775808 is 2^63, one more than an i64 holds, and 3.0 is
  // refused for a u64 although it has no fraction. Of the two bad ids, one ends in I, a letter
  // outside the ULID alphabet, and the other has 25 characters where 26 are needed.
  const Case failing[] = {
      {with(work_item_json(), "archived", nullptr), "invalid type: unit value, expected a boolean"},
      {with(work_item_json(), "status", "done"), "unknown variant `done`"},
      {with(work_item_json(), "status", "In_progress"), "unknown variant `In_progress`"},
      {with(work_item_json(), "score", 2.5), "invalid type: floating point `2.5`, expected i64"},
      {with(work_item_json(), "score", j("9223372036854775808")), "expected i64"},
      {without(work_item_json(), "paths"), "missing field `paths`"},
      {without(work_item_json(), "next_action"), "missing field `next_action`"},
      {with(work_item_json(), "summary", nullptr), "invalid type: unit value, expected a string"},
      {j("[]"), "invalid type: sequence, expected struct WorkItem"},
      // An own missing field is reported before the missing provenance.
      {without(without(work_item_json(), "title"), "source_ref"), "missing field `title`"},
      {without(work_item_json(), "source_ref"), "missing field `source_ref`"},
      {with(work_item_json(), "source_ref", nullptr), "expected struct SourceRef"},
      {with(work_item_json(), "revision", 3.0), "expected u64"},
      {with(work_item_json(), "revision", j("1e2")), "expected u64"},
      {with(work_item_json(), "revision", "3"), "expected u64"},
      {with(work_item_json(), "id", "01ARZ3NDEKTSV4RRFFQ69G5FAI"), "invalid character"},
      {with(work_item_json(), "id", "01ARZ3NDEKTSV4RRFFQ69G5FA"), "invalid length"},
  };
  for (const Case& c : failing)
    EXPECT_NE(error_of<WorkItem>(c.value).find(c.message), std::string::npos)
        << c.value.dump() << " -> " << error_of<WorkItem>(c.value);
}

TEST(WorkItemWriting, FlattenedProvenanceThirdAndSkipRules) {
  WorkItem item = *codec::read<WorkItem>(work_item_json());
  // The text form keeps the codec's declared order of members, which is why its beginning can be
  // compared literally. A Json value sorts its keys, so it is checked by member instead.
  std::string text = codec::to_text(item);
  // Not archived and without ordinary completion: the provenance opens the text form.
  EXPECT_EQ(
      text.rfind(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"K1","revision":2,"source_ref":{)", 0),
      0u)
      << text;
  Json value = codec::to_json(item);
  EXPECT_FALSE(value.contains("archived"));
  EXPECT_FALSE(value.contains("ordinary_completion"));
  EXPECT_EQ(value["external_key"], "K1");
  // Equality after the round trip shows that the omitted members come back as their defaults and
  // that nothing was lost by leaving them out.
  EXPECT_EQ(*codec::read_text<WorkItem>(text), item);

  item.archived = true;
  // With the flag set, the member comes before the provenance, so the text no longer opens with
  // the id.
  EXPECT_EQ(codec::to_text(item).rfind(R"({"archived":true,"id":)", 0), 0u);
  EXPECT_EQ(*codec::read<WorkItem>(codec::to_json(item)), item);
}

// The completion is held apart from the item: copies, comparison and both forms still treat it as
// the item's own value.
TEST(WorkItemWriting, OrdinaryCompletionIsTheItemsOwnValue) {
  WorkItem item = *codec::read<WorkItem>(work_item_json());
  core::OrdinaryCompletion completion;
  completion.version = 1;
  completion.request_key = "k";
  completion.basis = "b";
  completion.acceptance = {"c"};
  item.ordinary_completion = completion;

  // The copy must get a completion of its own. If the two items shared one, the change to the
  // copy's basis below would show up in the original as well.
  WorkItem copy = item;
  EXPECT_EQ(copy, item);
  copy.ordinary_completion->basis = "other";
  EXPECT_EQ(item.ordinary_completion->basis, "b");
  EXPECT_NE(copy, item);
  // Clearing the copy must make it differ from an item that still holds a completion, so
  // comparison has to look at presence as well as content.
  copy.ordinary_completion = std::nullopt;
  EXPECT_FALSE(copy.ordinary_completion.has_value());
  EXPECT_NE(copy, item);

  EXPECT_TRUE(codec::to_json(item).contains("ordinary_completion"));
  EXPECT_EQ(*codec::read<WorkItem>(codec::to_json(item)), item);
  EXPECT_EQ(*codec::read_text<WorkItem>(codec::to_text(item)), item);
  // Moves an item whose completion was already cleared, covering the empty state, which must
  // arrive empty in the new item.
  WorkItem moved = std::move(copy);
  EXPECT_FALSE(moved.ordinary_completion.has_value());
}

TEST(CatalogReading, GoalPlanRuleDecision) {
  Json goal = with_meta(j(R"({"title":"G","status":"open","success_criteria":[]})"));
  // The summary is missing from the input and reads as an empty string; the next check shows that
  // an explicit null is refused all the same.
  EXPECT_EQ(codec::read<Goal>(goal)->summary, "");
  EXPECT_NE(error_of<Goal>(with(goal, "summary", nullptr)).find("expected a string"), std::string::npos);
  EXPECT_NE(error_of<Goal>(with(goal, "status", 1)).find("expected a string"), std::string::npos);
  // Records with flattened provenance have no array form, so even an empty array is refused for
  // its type and not for its length.
  EXPECT_EQ(error_of<Goal>(j("[]")), "invalid type: sequence, expected struct Goal");

  Json plan = with_meta(j(R"({"title":"P","status":"draft","scope":["src"],"summary":"s","kind":null})"));
  auto read_plan = codec::read<Plan>(plan);
  ASSERT_TRUE(read_plan);
  // Acceptance may be left out and then reads as an empty list, whereas the scope list is
  // required, as the last check on the plan shows.
  EXPECT_TRUE(read_plan->acceptance.empty());
  EXPECT_FALSE(read_plan->kind);
  EXPECT_NE(error_of<Plan>(without(plan, "scope")).find("missing field `scope`"), std::string::npos);

  Json rule = with_meta(j(R"({"text":"t","severity":null,"unresolved":[]})"));
  auto read_rule = codec::read<Rule>(rule);
  ASSERT_TRUE(read_rule);
  EXPECT_FALSE(read_rule->severity);
  EXPECT_FALSE(read_rule->scope);
  // A scope does have an array form, read by position: "path" gives the type and "src" the value.
  EXPECT_EQ(codec::read<Rule>(with(rule, "scope", j(R"(["path","src"])")))->scope,
            (Scope{ScopeKind::Path, "src"}));
  // Enumeration words are matched by exact case, so "Hard" is not taken for "hard". A null
  // severity, by contrast, reads as absent.
  EXPECT_NE(error_of<Rule>(with(rule, "severity", "Hard")).find("unknown variant `Hard`"), std::string::npos);
  EXPECT_NE(error_of<Rule>(without(rule, "unresolved")).find("missing field `unresolved`"),
            std::string::npos);

  // Combines three lenient cases: the status in its one-key object form with a null content, a
  // missing raw status, and an unknown `note`. The last check of this test shows that the one-key
  // form is refused once its content is not null.
  Json decision = with_meta(j(R"({"title":"D","status":{"accepted":null},"decision":"d","rationale":"r",
                                  "affected_keys":[],"paths":[],"note":"ledger-specific"})"));
  auto read_decision = codec::read<Decision>(decision);
  ASSERT_TRUE(read_decision) << read_decision.error().display();
  EXPECT_EQ(read_decision->status, DecisionStatus::Accepted);
  EXPECT_EQ(read_decision->raw_status, "");
  Json written = codec::to_json(*read_decision);
  // Absent optional records are left out of the written object, not written as null, and the
  // skipped `note` does not survive the round trip.
  EXPECT_FALSE(written.contains("adoption"));
  EXPECT_FALSE(written.contains("superseded_by"));
  EXPECT_FALSE(written.contains("note"));
  EXPECT_NE(error_of<Decision>(without(decision, "paths")).find("missing field `paths`"), std::string::npos);
  EXPECT_NE(error_of<Decision>(with(decision, "status", j(R"({"accepted":1})"))).find("invalid"),
            std::string::npos);
}

TEST(CatalogReading, AdoptionAndDocumentVersionRefuseUnknownKeys) {
  Json version = j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","D1","sha256:cd"])");
  Json actor = j(R"({"host":"h","subject":"s","origin":"delegated_agent"})");
  // The elements stand in the order of the record's layout: version, request key, actor, reason,
  // candidate, supersedes, content fingerprint. The candidate is itself in array form, and the
  // actor is an object.
  Json adoption = Json::array({7, "req", actor, "why", version, nullptr, "sha256:ef"});
  auto read = codec::read<DecisionAdoption>(adoption);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->supersedes);
  EXPECT_EQ(read->candidate.external_key, "D1");
  // The keyed form written back reads the same, with supersedes written as null.
  Json keyed = codec::to_json(*read);
  EXPECT_TRUE(keyed.contains("supersedes"));
  EXPECT_EQ(*codec::read<DecisionAdoption>(keyed), *read);

  Json six = adoption;
  // Removes the content fingerprint at index 6, leaving six elements. The layout demands seven, so
  // the array can't be cut short even at its end.
  six.erase(6);
  EXPECT_NE(error_of<DecisionAdoption>(six).find("struct DecisionAdoption with 7 elements"),
            std::string::npos);
  Json big = adoption;
  // 4294967296 is 2^32, one more than the largest u32. It is refused, not wrapped round to 0.
  big[0] = j("4294967296");
  EXPECT_NE(error_of<DecisionAdoption>(big).find("expected u32"), std::string::npos);
  EXPECT_NE(error_of<DecisionAdoption>(with(keyed, "extra", 1)).find("unknown field `extra`"),
            std::string::npos);
  Json document = codec::to_json(read->candidate);
  EXPECT_NE(error_of<DocumentVersion>(with(document, "note", "x")).find("unknown field `note`"),
            std::string::npos);
  // The fault is now one level down: strictness about unknown keys has to hold for the nested
  // candidate as well as for the adoption around it.
  keyed["candidate"] = with(document, "note", "x");
  EXPECT_NE(error_of<DecisionAdoption>(keyed).find("unknown field `note`"), std::string::npos);
  // Null is accepted for `supersedes` but not here, because a candidate is a required record.
  keyed["candidate"] = nullptr;
  EXPECT_NE(error_of<DecisionAdoption>(keyed).find("expected struct DocumentVersion"), std::string::npos);
}

TEST(SourceRefReading, ArrayOfSevenOrEight) {
  // Seven elements leave off the section fingerprint, which then reads as absent.
  Json seven = j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a.md",1,"f",null,0,2])");
  auto read = codec::read<SourceRef>(seven);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->start_line, 0u);
  EXPECT_FALSE(read->section_fingerprint);
  Json six = seven;
  // Index 6 holds the end line, so this array is one short of the minimum of seven. The message
  // still names the full count of 8.
  six.erase(6);
  EXPECT_NE(error_of<SourceRef>(six).find("struct SourceRef with 8 elements"), std::string::npos);
  Json negative = seven;
  // Index 5 is the start line, which is unsigned, so a negative number is an error.
  negative[5] = -1;
  EXPECT_NE(error_of<SourceRef>(negative).find("expected u64"), std::string::npos);
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

TEST(CatalogWriting, EightListsAlwaysProjectionWhenPresent) {
  Catalog catalog;
  std::vector<std::string> keys;
  const Json value = codec::to_json(catalog);
  // Iteration runs in sorted key order, so the expected list below is alphabetical and not in the
  // order of the struct's members. A list newly added to the record has to be inserted there at
  // its sorted place.
  for (const auto& [key, member] : value.items()) {
    keys.push_back(key);
    EXPECT_TRUE(member.is_array()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"decisions", "edges", "evidence", "goals", "plans", "rules",
                                            "warnings", "work_items"}));
  // An empty projection is enough to make the member appear: what counts is that the optional
  // holds a value, not what the value contains.
  catalog.workstream_projection.emplace();
  EXPECT_TRUE(codec::to_json(catalog).contains("workstream_projection"));
  EXPECT_EQ(*codec::read<Catalog>(codec::to_json(catalog)), catalog);
}

}  // namespace
}  // namespace kiv::core

namespace kiv::core {
namespace {

// An item that is not archived carries no `archived` member in any form; an archived one carries it first.
TEST(WorkItemWriting, ArchivedOnlyWhenTrueInEveryForm) {
  WorkItem item = *codec::read<WorkItem>(work_item_json());
  // All three writers are covered because the omission must hold in each form. The search is for
  // the bare word, so it would also catch the text inside a value of the test item.
  for (const std::string& form :
       {codec::to_text(item), codec::to_pretty_text(item), codec::to_json(item).dump()})
    EXPECT_EQ(form.find("archived"), std::string::npos) << form;
  item.archived = true;
  // The flag has to open the pretty form too, with the id straight after it. The Json value is
  // checked by member alone, since its key order is not the declared one.
  EXPECT_TRUE(codec::to_pretty_text(item).starts_with("{\n  \"archived\": true,\n  \"id\": "))
      << codec::to_pretty_text(item);
  EXPECT_EQ(codec::to_json(item)["archived"], true);
}

}  // namespace
}  // namespace kiv::core

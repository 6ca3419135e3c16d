#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/codec/record.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/yaml/document_reads.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace kiv::source::yaml_ledger {
namespace {

using core::Json;

// A work item and the edges it declares, without the ids a parse draws afresh.
std::map<std::string, Json> views(const core::Catalog& catalog) {
  std::map<std::string, Json> out;
  for (const core::WorkItem& item : catalog.work_items) {
    Json view = core::codec::to_json(item);
    view.erase("id");
    Json edges = Json::array();
    for (const core::Edge& edge : catalog.edges) {
      if (edge.from_key != item.meta.external_key) continue;
      Json e = core::codec::to_json(edge);
      e.erase("id");
      edges.push_back(std::move(e));
    }
    view["declared_edges"] = std::move(edges);
    Json evidence = Json::array();
    for (const core::Evidence& e : catalog.evidence)
      if (e.work_item_id == item.meta.id) evidence.push_back(e.locator);
    view["evidence"] = std::move(evidence);
    out.emplace(item.meta.external_key, std::move(view));
  }
  return out;
}

constexpr std::string_view kMap =
    "goals:\n"
    "  G-1: {title: Ship, status: active}\n"
    "work_items:\n"
    "  W-1: {title: One, status: ready, depends_on: [W-2], goals: [G-1]}\n"
    "  W-2: {title: Two, status: completed, evidence: [reports/two.md]}\n"
    "  W-3: {title: Three, status: planned, depends_on: [W-2]}\n";

constexpr std::string_view kList =
    "work_items:\n"
    "  - {id: W-1, title: One, status: ready, depends_on: [W-2]}\n"
    "  - {id: W-2, title: Two, status: completed}\n"
    "  - {id: W-3, title: Three, status: planned}\n";

struct Edit {
  const char* name;
  std::string_view before;
  std::string after;
  bool changed_alone;  // false: only the whole parse can tell
  size_t changed = 0;
  size_t replaced = 0;
};

std::string with(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// For every edit, the version before with the changed records in place of those they replace is
// what the whole parse of the edited text reads; edits beyond work item records go to the whole
// parse.
TEST(ChangedWorkItems, TheChangedRecordsBesideTheRestAreTheWholeProjection) {
  const Edit edits[] = {
      {"field edit", kMap, with(kMap, "title: Three", "title: Three again"), true, 1, 1},
      {"status change", kMap, with(kMap, "status: planned", "status: blocked"), true, 1, 1},
      {"added item", kMap, std::string(kMap) + "  W-4: {title: Four, status: draft, depends_on: [W-1]}\n",
       true, 1, 0},
      {"removed item", kMap, with(kMap, "  W-3: {title: Three, status: planned, depends_on: [W-2]}\n", ""),
       true, 0, 1},
      {"edges changed", kMap, with(kMap, "depends_on: [W-2], goals", "depends_on: [W-3, W-2], goals"), true,
       1, 1},
      {"evidence added", kMap, with(kMap, "title: One,", "title: One, evidence: [reports/one.md],"), true, 1,
       1},
      {"unchanged", kMap, std::string(kMap), true, 0, 0},
      {"layout only", kMap, with(kMap, "{title: One, status: ready,", "{title: One,   status: ready,"), true,
       0, 0},
      {"list field edit", kList, with(kList, "title: Two", "title: Deux"), true, 1, 1},
      {"list appended", kList, std::string(kList) + "  - {id: W-4, title: Four, status: draft}\n", true, 1,
       0},
      {"list item inserted", kList,
       with(kList, "  - {id: W-2", "  - {id: W-9, title: Nine, status: draft}\n  - {id: W-2"), true, 3, 2},
      {"list identity changed", kList, with(kList, "id: W-3", "id: W-5"), true, 1, 1},
      {"goal edited", kMap, with(kMap, "title: Ship", "title: Ship it"), false},
      {"a member the store does not project", kMap, "notes: {kept: by hand}\n" + std::string(kMap), false},
      {"collection form changed", kList, "work_items: {W-1: {title: One, status: ready}}\n", false},
  };
  const manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    yaml::DocumentReads reads;
    projection::ProjectionContext context = testing::context();
    context.reads = &reads;
    const locator::SourceSnapshot after = testing::file_snapshot(edit.after);
    // The version before read under the edited version's name, so that its records' provenance
    // compares with the edited text's.
    locator::SourceSnapshot before = testing::file_snapshot(edit.before);
    before.fingerprint = after.fingerprint;
    auto whole_before = parse_yaml_ledger(before, context, spec);
    auto whole_after = parse_yaml_ledger(after, context, spec);
    ASSERT_TRUE(whole_before) << whole_before.error().display();
    ASSERT_TRUE(whole_after) << whole_after.error().display();
    auto changed = parse_changed_work_items(after, *reads.held_value(before.bytes),
                                            *reads.held_value(after.bytes), context, spec);
    ASSERT_TRUE(changed) << changed.error().display();
    ASSERT_EQ(changed->has_value(), edit.changed_alone);
    if (!edit.changed_alone) continue;
    EXPECT_EQ((*changed)->changed.work_items.size(), edit.changed);
    EXPECT_EQ((*changed)->replaced.size(), edit.replaced);
    std::map<std::string, Json> expected = views(*whole_before);
    for (const std::string& key : (*changed)->replaced) EXPECT_EQ(expected.erase(key), 1u) << key;
    for (auto& [key, view] : views((*changed)->changed))
      EXPECT_TRUE(expected.emplace(key, view).second) << key;
    EXPECT_EQ(expected, views(*whole_after));
  }
}

// What the whole parse refuses, the changed records refuse too; a record the edit left alone is
// not read again.
TEST(ChangedWorkItems, ARefusalOfTheWholeParseIsARefusalOfTheChangedRecords) {
  const manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  const std::string refused[] = {
      with(kMap, "title: Three,", "title: [Three],"),
      with(kList, "id: W-3", "id: W-1"),
      with(kMap, "title: Two,", "title: Two, owner: \"AKIAIOSFODNN7EXAMPLE\","),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    const std::string_view before_text = text.starts_with("work_items:\n  -") ? kList : kMap;
    yaml::DocumentReads reads;
    ASSERT_TRUE(reads.value(before_text));
    ASSERT_TRUE(reads.value(text));
    projection::ProjectionContext context = testing::context();
    context.reads = &reads;
    EXPECT_FALSE(parse_yaml_ledger(testing::file_snapshot(text), context, spec));
    auto changed = parse_changed_work_items(testing::file_snapshot(text), *reads.held_value(before_text),
                                            *reads.held_value(text), context, spec);
    EXPECT_FALSE(changed && changed->has_value());
  }
  // Renamed fields and workstream ledgers read across records: only the whole parse tells.
  yaml::DocumentReads reads;
  const std::string after = with(kMap, "title: Three", "title: Trois");
  ASSERT_TRUE(reads.value(kMap) && reads.value(after));
  for (const manifest::SourceSpec& other :
       {testing::spec("ledger", "yaml-workstream-ledger-v1"),
        testing::spec("ledger", "yaml-ledger-v1", Json{{"field_map", {{"title", "name"}}}})}) {
    auto changed = parse_changed_work_items(testing::file_snapshot(after), *reads.held_value(kMap),
                                            *reads.held_value(after), testing::context(), other);
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_FALSE(changed->has_value());
  }
}

// One record of a projected version reads alone as the whole parse reads it.
TEST(ChangedWorkItems, OneRecordOfAProjectedVersionReadsAloneAsInTheWholeParse) {
  const manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  for (std::string_view text : {kMap, kList}) {
    yaml::DocumentReads reads;
    projection::ProjectionContext context = testing::context();
    context.reads = &reads;
    const locator::SourceSnapshot snapshot = testing::file_snapshot(text);
    auto whole = parse_yaml_ledger(snapshot, context, spec);
    ASSERT_TRUE(whole) << whole.error().display();
    const std::map<std::string, Json> expected = views(*whole);
    for (const auto& [key, view] : expected) {
      SCOPED_TRACE(key);
      auto alone = parse_projected_work_item(snapshot, *reads.held_value(text), context, spec, key);
      ASSERT_TRUE(alone) << alone.error().display();
      ASSERT_TRUE(alone->has_value());
      ASSERT_EQ((*alone)->work_items.size(), 1u);
      EXPECT_EQ(views(**alone).at(key), view);
    }
    auto missing = parse_projected_work_item(snapshot, *reads.held_value(text), context, spec, "W-404");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto renamed = parse_projected_work_item(
        snapshot, *reads.held_value(text), context,
        testing::spec("ledger", "yaml-ledger-v1", Json{{"field_map", {{"title", "name"}}}}), "W-1");
    ASSERT_TRUE(renamed) << renamed.error().display();
    EXPECT_FALSE(renamed->has_value());
  }
}

}  // namespace
}  // namespace kiv::source::yaml_ledger

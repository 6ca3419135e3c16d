/*
 * Checks how a ledger's option tables become a mapping and how that mapping then reads and writes
 * records. Each test builds its mapping through the parse helper and, past the parsing tests,
 * hands it to the status lookup, the spelling chooser or the record mappers. Refusals are compared
 * by their full text and some also by error kind, so rewording a message breaks these tests. The
 * tests share no state beyond the two message constants.
 */
#include "source/mapping/ledger_mapping.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::source::mapping {
namespace {

using core::Json;

constexpr std::string_view kFieldMapError =
    "field_map must use supported work fields and distinct, non-conflicting source names";
constexpr std::string_view kStatusMapError =
    "status_map requires unique source statuses and canonical targets; canonical states cannot be redefined";

// The default adapter accepts all sixteen mappable fields, which the limit test relies on; the
// Markdown adapter refuses some of them, such as tags.
core::Result<LedgerMapping> parse(const Json& options, std::string_view adapter = "yaml-ledger-v1") {
  return parse_ledger_mapping(adapter, options);
}

TEST(LedgerMapping, ReadsOptionTablesAndRefusesBadEntriesWithFixedTexts) {
  auto empty = parse(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LedgerMapping{});

  struct Case {
    Json options;
    std::string_view adapter;
    std::string_view error;  // empty: accepted
  };
  const std::string_view md = "markdown-ledger-v1";
  const std::string_view yaml = "yaml-ledger-v1";
  const std::string_view unreadable = "ledger options require field_map and/or status_map string tables";
  // Two comparisons are pinned here. Source names clash with each other regardless of case, so
  // "Name" and "name" are refused. Against canonical names the match is exact: "status" is refused
  // for title, while "Status" passes for owner. A field mapped to its own name is no clash.
  const std::vector<Case> cases = {
      {{{"field_map", {{"title", 1}}}}, yaml, unreadable},
      {{{"key_prefix", "x"}}, md, unreadable},
      {Json::array(), yaml, unreadable},
      {{{"field_map", {{"title", "Name"}, {"owner", "name"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"title", " Name"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"title", "goals"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"title", "status"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"evidence", "proof"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"title", "a\u0085b"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"title", "title"}, {"owner", "Status"}}}}, yaml, ""},
      // Unicode lower-casing: the two names differ only in case.
      {{{"field_map", {{"title", "ÄRGER"}, {"owner", "ärger"}}}}, yaml, kFieldMapError},
      {{{"field_map", {{"tags", "labels"}}}},
       md,
       "field_map selects a field not supported by the Markdown ledger"},
      {{{"field_map", {{"tags", "labels"}}}}, yaml, ""},
      {{{"status_map", {{"Done", "completed"}, {"done", "completed"}}}}, yaml, kStatusMapError},
      {{{"status_map", {{"Ready", "blocked"}}}}, yaml, kStatusMapError},
      {{{"status_map", {{"wip", "active"}}}}, yaml, kStatusMapError},
      {{{"status_map", {{"wip", "unknown"}}}}, yaml, kStatusMapError},
      {{{"status_map", {{"Draft", "ready"}, {"Blocked", "blocked"}}}}, yaml, ""},
  };
  for (const Case& c : cases) {
    auto r = parse(c.options, c.adapter);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r) << c.options.dump() << ": " << r.error().text;
    } else {
      // An assertion rather than an expectation, because the lines after it read error(), which
      // needs a failed result.
      ASSERT_FALSE(r) << c.options.dump();
      EXPECT_EQ(r.error().kind, core::ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().text, c.error) << c.options.dump();
    }
  }
}

TEST(LedgerMapping, EntryLimitsAreSixteenFieldsAndOneHundredTwentyEightStatuses) {
  Json fields = Json::object();
  // Each field is mapped to itself, which fills the limit of sixteen exactly without any name
  // clash.
  for (auto f : kMappableWorkFields) fields[std::string(f)] = std::string(f);
  EXPECT_TRUE(parse({{"field_map", fields}}));
  Json statuses = Json::object();
  // Keys s0 to s127 make 128 entries, the last accepted size; s128 below is the 129th.
  for (int i = 0; i < 128; ++i) statuses[fmt::format("s{}", i)] = "ready";
  EXPECT_TRUE(parse({{"status_map", statuses}}));
  statuses["s128"] = "ready";
  EXPECT_EQ(parse({{"status_map", statuses}}).error().text, "ledger mapping exceeds its field/status limit");
}

TEST(LedgerMapping, StatusSpellingsAreInterpretedAndKeptOnWrite) {
  auto m = parse({{"status_map", {{"Done", "completed"}}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(canonical_status_of(*m, "done"), core::WorkStatus::Completed);
  // Canonical words are recognised without a status_map entry.
  EXPECT_EQ(canonical_status_of(*m, " READY "), core::WorkStatus::Ready);
  EXPECT_EQ(canonical_status_of(*m, "unknown"), std::nullopt);

  const Json done_record = {{"status", "Done"}};
  EXPECT_EQ(*resolve_status_spelling(*m, "status", "completed", done_record), "Done");
  // "Done" does not mean ready and no spelling maps to ready, so the canonical word is written.
  EXPECT_EQ(*resolve_status_spelling(*m, "status", "ready", done_record), "ready");
  EXPECT_EQ(*resolve_status_spelling(*m, "status", "completed", Json::object()), "Done");
  EXPECT_EQ(*resolve_status_spelling(*m, "title", 7, done_record), 7);
  EXPECT_EQ(resolve_status_spelling(*m, "status", 7, done_record).error().text,
            "work status must be a string");
  // The requested value must be a canonical word, even though "Done" is a known source spelling.
  EXPECT_EQ(resolve_status_spelling(*m, "status", "Done", done_record).error().text,
            "work action requires a canonical status");

  auto two = parse({{"status_map", {{"Done", "completed"}, {"Finished", "completed"}}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*resolve_status_spelling(*two, "status", "completed", {{"status", "Finished"}}), "Finished");
  // The current value "open" does not mean completed, so it cannot choose between the two
  // spellings.
  auto ambiguous = resolve_status_spelling(*two, "status", "completed", {{"status", "open"}});
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, core::ErrorKind::MutationUnsupported);
  EXPECT_EQ(
      ambiguous.error().text,
      "multiple source spellings map to the target status; retain one write spelling in status_map or edit "
      "the source explicitly");

  // The current spelling is looked up under the mapped status field.
  auto mapped = parse({{"field_map", {{"status", "State"}}}, {"status_map", {{"Done", "completed"}}}});
  ASSERT_TRUE(mapped);
  // The record's own "done" is kept, not the "Done" of the table.
  EXPECT_EQ(*resolve_status_spelling(*mapped, "status", "completed", {{"State", "done"}}), "done");
}

TEST(LedgerMapping, MappedFieldsMoveUnderTheirCanonicalNames) {
  auto m = parse({{"field_map", {{"title", "Name"}}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(*record_to_value(*m, {{"Name", "x"}, {"owner", "o"}}), Json({{"title", "x"}, {"owner", "o"}}));
  // The second record lacks "Name" altogether: the canonical key alone is enough for a conflict.
  for (const Json& both : {Json{{"Name", "x"}, {"title", "y"}}, Json{{"title", "y"}}}) {
    auto conflict = record_to_value(*m, both);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, core::ErrorKind::SourceConflict);
    EXPECT_EQ(conflict.error().text,
              "mapped work field title also has a canonical source key; choose one authority");
  }
  EXPECT_EQ(record_to_value(*m, "x").error().text, "work record must be a mapping");

  const Json list = {{"work_items", {{{"Name", "a"}}}}};
  EXPECT_EQ(*map_work_items(*m, list), Json({{"work_items", {{{"title", "a"}}}}}));
  const Json keyed = {{"work_items", {{"K-1", {{"Name", "a"}}}}}};
  EXPECT_EQ(*map_work_items(*m, keyed), Json({{"work_items", {{"K-1", {{"title", "a"}}}}}}));
  // A work_items value that is neither list nor object passes through unchanged, without an error.
  const Json other = {{"work_items", "none"}};
  EXPECT_EQ(*map_work_items(*m, other), other);
  // One conflicting record fails the whole document.
  EXPECT_FALSE(map_work_items(*m, {{"work_items", {{{"Name", "a"}, {"title", "b"}}}}}));
}

}  // namespace
}  // namespace kiv::source::mapping

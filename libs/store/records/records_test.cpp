/*
 * Runs the row layouts and readers over literal rows in an in-memory SQLite database, and checks
 * the JSON forms of events and sources against fixed texts. The fixture turns a VALUES list into a
 * statement, a reader steps through it, and a bad row must come back as a Storage error. No table
 * is created: values are matched to members by position, so each literal row has to follow its
 * layout's column order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/ledger.hpp"
#include "store/records/claim_record.hpp"
#include "store/records/important_event.hpp"
#include "store/records/listing_rows.hpp"
#include "store/records/proposal_record.hpp"
#include "store/records/source_record.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {
namespace {

// Two different well-formed ULIDs of 26 characters, so that a mix-up of neighbouring id columns
// shows in the result.
constexpr std::string_view kA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kB = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// GoogleTest builds a new fixture for each test, so each one starts with its own empty database.
class RowReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened);
    c_ = std::move(*opened);
  }
  // The rows of a literal VALUES list, read by their position.
  sqlite::Statement rows(std::string_view values) {
    auto st = c_.prepare_uncached(fmt::format("SELECT * FROM (VALUES {})", values));
    EXPECT_TRUE(st) << st.error().text;
    return std::move(*st);
  }
  template <class T>
  static std::string storage_error(const core::Result<T>& r) {
    // A read that succeeds gives this marker, which holds none of the fragments the tests search
    // for, so the check fails without error() being called on a value.
    if (r) return "(read)";
    EXPECT_EQ(r.error().kind, core::ErrorKind::Storage);
    return r.error().text;
  }
  sqlite::Connection c_;
};

// One source row of eleven columns. The freshness is quoted here, but the configuration is pasted
// in as SQL and must bring its own quotes.
std::string source_values(std::string_view freshness, std::string_view config = "'{\"k\":1}'") {
  return fmt::format("('{}','{}','work','primary','w.md','markdown','md',3,'sha256:ab','{}',{})", kA, kB,
                     freshness, config);
}

TEST_F(RowReadersTest, SourceColumnsInTableOrder) {
  // The alias is put before each column, and the config member is selected from config_json.
  EXPECT_EQ(source_row().select_list("s"),
            "s.id,s.project_id,s.domain,s.role,s.locator,s.format,s.adapter,s.revision,s.fingerprint,"
            "s.freshness,s.config_json");
  auto st = rows(source_values("stale"));
  auto read = source_row().read_all(st);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].freshness, core::SourceFreshness::Stale);
  EXPECT_EQ((*read)[0].config["k"], 1);

  // The sound first row does not help: freshness words are matched by case, so "Stale" fails at
  // column 9, and the message lists the accepted words.
  auto capital = rows(source_values("fresh") + "," + source_values("Stale"));
  std::string error = storage_error(source_row().read_all(capital));
  EXPECT_NE(error.find("column 9"), std::string::npos) << error;
  EXPECT_NE(error.find("fresh, stale, unavailable"), std::string::npos) << error;
  // A lone brace is valid SQL text but not valid JSON, so the failure comes from parsing the
  // configuration in column 10.
  auto not_json = rows(source_values("fresh", "'{'"));
  EXPECT_NE(storage_error(source_row().read_all(not_json)).find("column 10"), std::string::npos);
}

TEST_F(RowReadersTest, IdKeyAndArtifactRows) {
  // Capital B sorts before a because keys are compared by byte (0x42 before 0x61), and the second
  // b is absorbed by the set.
  auto keys = rows("('b'),('B'),('a'),('b')");
  auto read_keys = read_key_rows(keys);
  ASSERT_TRUE(read_keys);
  EXPECT_EQ(std::vector<std::string>(read_keys->begin(), read_keys->end()),
            (std::vector<std::string>{"B", "a", "b"}));

  // With no row to read, the column's value is never checked: the integer 1 would not do as an id,
  // yet the result is an empty list.
  auto none = c_.prepare_uncached("SELECT 1 WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(read_id_rows(*none)->empty());

  // The NULL stands in the second row, so the first id has already been read when the whole list
  // is refused.
  auto null_id = rows(fmt::format("('{}'),(NULL)", kA));
  EXPECT_NE(storage_error(read_id_rows(null_id)).find("column 0: expected TEXT, found NULL"),
            std::string::npos);
  // Dropping the first character leaves 25, one short of a ULID.
  auto short_id = rows(fmt::format("('{}')", kA.substr(1)));
  EXPECT_NE(storage_error(read_id_rows(short_id)).find("invalid ULID"), std::string::npos);

  auto artifacts = rows(fmt::format("('{}',NULL),('{}','{}')", kA, kB, kA));
  auto read = read_artifact_source_event_rows(artifacts);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<ArtifactSourceEvent>{{std::string(kA), std::nullopt},
                                                     {std::string(kB), std::string(kA)}}));
}

TEST_F(RowReadersTest, ObjectCatalogRowsReadTheSourceOnlyWhenThereIsOne) {
  // No source: columns 1 to 10 are not read, whatever they hold.
  std::string with_source = source_values("fresh");
  with_source.pop_back();  // the closing parenthesis: the object and the flag follow
  // SQLite wants rows of equal width in a VALUES list, so both have thirteen values. Doubled
  // braces are fmt's escape for single ones: the objects arrive as {"k":"v"} and {}.
  auto st = rows(fmt::format("(NULL,1,2,3,4,5,6,7,8,9,10,'{{\"k\":\"v\"}}',1),{},'{{}}',0)", with_source));
  auto read = read_object_catalog_rows(st);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_FALSE((*read)[0].source);
  EXPECT_EQ((*read)[0].object["k"], "v");
  EXPECT_TRUE((*read)[0].active);
  ASSERT_TRUE((*read)[1].source);
  EXPECT_EQ((*read)[1].source->id, kA);
  EXPECT_FALSE((*read)[1].active);

  // Column 0 holds an id, so the source has to be read; its NULL domain then fails the row and is
  // not taken for a missing source.
  auto no_domain = rows(
      fmt::format("('{}','{}',NULL,'primary','w.md','markdown','md',3,'f','fresh','{{}}','{{}}',1)", kA, kB));
  EXPECT_NE(storage_error(read_object_catalog_rows(no_domain)).find("column 2"), std::string::npos);
}

TEST_F(RowReadersTest, OneBadRowFailsTheWholeList) {
  // A session row whose starting revision is negative fails the listing, even after sound rows.
  constexpr std::string_view session =
      "('{0}','{1}',NULL,NULL,'agent','p','m','active',5,NULL,{2},NULL,NULL,1)";
  // fmt::runtime leaves the check of the format text to run time. Argument {2} lands in column 10,
  // the starting revision: 7 reads, and -1 does not fit an unsigned number.
  auto sessions = rows(fmt::format(fmt::runtime(session), kA, kB, 7) + "," +
                       fmt::format(fmt::runtime(session), kB, kB, -1));
  std::string error = storage_error(sessions::session_row().read_all(sessions));
  EXPECT_NE(error.find("column 10"), std::string::npos) << error;

  constexpr std::string_view claim = "('{}','{}','{}','{}','agent',{},'active',5,NULL,NULL,{})";
  auto claims = rows(fmt::format(fmt::runtime(claim), kA, kB, kA, kB, "NULL", 1));
  auto read = claim_row().read_all(claims);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE((*read)[0].branch_id);
  // The branch may be NULL, but a value must be a ULID, so a branch name such as main is refused.
  auto bad_branch = rows(fmt::format(fmt::runtime(claim), kA, kB, kA, kB, "'main'", 1));
  EXPECT_NE(storage_error(claim_row().read_all(bad_branch)).find("column 5"), std::string::npos);
  // The claim's own revision is the last column, number 10, and is unsigned like the session's.
  auto negative = rows(fmt::format(fmt::runtime(claim), kA, kB, kA, kB, "NULL", -2));
  EXPECT_NE(storage_error(claim_row().read_all(negative)).find("column 10"), std::string::npos);

  // The readiness statement's claims: the project and work item come from the query.
  auto of_item = rows(fmt::format("('{}','{}','agent',NULL,'active',5,NULL,NULL,1)", kA, kB));
  // These rows have nine columns, so the session id moves up to column 1. The project (kB) and
  // work item (kA) are passed in and must appear in each claim read.
  auto item_claims = read_work_item_claims(of_item, std::string(kB), std::string(kA));
  ASSERT_TRUE(item_claims) << item_claims.error().text;
  EXPECT_EQ((*item_claims)[0].work_item_id, kA);
  EXPECT_EQ((*item_claims)[0].session_id, kB);

  // The second column is a plain key such as W1, which would fail if it were checked as a ULID.
  auto edges = rows(fmt::format("('{}','W1'),('{}','W2')", kA, kB));
  EXPECT_EQ(*read_edge_from_key_rows(edges),
            (std::vector<EdgeFromKey>{{std::string(kA), "W1"}, {std::string(kB), "W2"}}));
}

TEST_F(RowReadersTest, ProposalStatusIsOneOfSevenWords) {
  // Numbered arguments fill two columns each: {0} is the id of the proposal and of its source, {1}
  // the project and the creating session. The status {2} lands in column 8.
  const std::string proposal = "('{0}','{1}',NULL,'{0}','sha256:ab',3,'fields','{{\"k\":1}}','{2}','{1}',1)";
  auto sound = rows(fmt::format(fmt::runtime(proposal), kA, kB, "approved"));
  auto read = proposal_row().read_all(sound);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ((*read)[0].status, core::mutation::ProposalStatus::Approved);
  EXPECT_EQ((*read)[0].patch["k"], 1);
  EXPECT_EQ(core_proposal((*read)[0]).base_fingerprint, "sha256:ab");
  // An unknown word is not replaced by a default such as Draft; it fails the list although the row
  // before it is sound.
  auto unknown = rows(fmt::format(fmt::runtime(proposal), kA, kB, "approved") + "," +
                      fmt::format(fmt::runtime(proposal), kB, kB, "merged"));
  EXPECT_NE(storage_error(proposal_row().read_all(unknown)).find("column 8"), std::string::npos);
}

TEST_F(RowReadersTest, ImportantEventSummaryCut) {
  // Pins the cut summary to column 5 and the test of its length to column 9, both with the limit
  // 240.
  EXPECT_EQ(
      important_event_row().select_list(),
      "id,project_revision,created_at,event_type,importance,substr(summary,1,240),work_item_id,session_id,"
      "branch_id,length(summary)>240");
  // The literal row stands in for what SQLite would select: a summary already cut, and a flag of
  // 2, which shows that a nonzero value other than 1 also counts as true.
  auto st = rows(fmt::format("('{}',4,99,'claim.acquired','high','first part',NULL,'{}',NULL,2)", kA, kB));
  auto read = important_event_row().read_all(st);
  ASSERT_TRUE(read) << read.error().text;
  ImportantEvent event = important_event((*read)[0]);
  EXPECT_EQ(event.summary, "first part\u2026");
  EXPECT_EQ(event.session_id, std::string(kB));
  // The identity is nested under "event", absent ids are written as null, and the cut flag leaves
  // no key of its own, just the ellipsis in the summary.
  EXPECT_EQ(
      core::codec::to_text(event),
      fmt::format(
          R"({{"event":{{"id":"{}","project_revision":4,"created_at":99}},"event_type":"claim.acquired",)"
          R"("importance":"high","summary":"first part…","work_item_id":null,"session_id":"{}",)"
          R"("branch_id":null}})",
          kA, kB));
  EXPECT_EQ(*core::codec::read_text<ImportantEvent>(core::codec::to_text(event)), event);
}

// A row shape for the next test alone: one optional record kept as JSON text.
struct OptionalRef {
  std::optional<core::SourceRef> source_ref;
};
KIV_ROW_LAYOUT(OptionalRef, optional_ref_row, column<&R::source_ref, JsonText>());

TEST_F(RowReadersTest, StoredSourceRefTextNullOrRecord) {
  const std::string ref = fmt::format(R"(["{}","a.md",1,"f",null,null,null])", kA);
  // SQL NULL and the JSON word null, even with spaces around it, both mean no reference. The third
  // row gives the record as an array, by position.
  auto st = rows(fmt::format("(NULL),(' null '),('{}')", ref));
  auto read = optional_ref_row().read_all(st);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_FALSE((*read)[0].source_ref);
  EXPECT_FALSE((*read)[1].source_ref);
  ASSERT_TRUE((*read)[2].source_ref);
  EXPECT_EQ((*read)[2].source_ref->locator, "a.md");
  // Read straight from the text: a key written twice is refused, not overwritten.
  auto twice = rows(fmt::format(R"(('{{"locator":"a","locator":"b","source_id":"{}"}}'))", kA));
  std::string error = storage_error(optional_ref_row().read_all(twice));
  EXPECT_NE(error.find("column 0"), std::string::npos) << error;
  EXPECT_NE(error.find("locator"), std::string::npos) << error;
  // A broken-off null is an error and does not pass for an absent reference.
  auto nope = rows("('nul')");
  EXPECT_NE(storage_error(optional_ref_row().read_all(nope)).find("column 0"), std::string::npos);
}

TEST(SourceStateForm, AllTenKeysRequired) {
  SourceState state{.id = std::string(kA),
                    .domain = "work",
                    .role = "primary",
                    .locator = "w.md",
                    .format = "markdown",
                    .adapter = "md",
                    .revision = 2,
                    .fingerprint = "",
                    .freshness = core::SourceFreshness::Fresh,
                    .active = true};
  core::Json value = core::codec::to_json(state);
  std::vector<std::string> keys;
  // A Json object gives its keys in sorted order, so the expected list is alphabetical and not in
  // the order of the members.
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "adapter", "domain", "fingerprint", "format",
                                            "freshness", "id", "locator", "revision", "role"}));
  EXPECT_EQ(*core::codec::read<SourceState>(value), state);

  core::Json missing = value;
  missing.erase("active");
  EXPECT_EQ(core::codec::read<SourceState>(missing).error().text, "missing field `active`");
  // Nine values in member order leave out the last, active. The array form has no names to report,
  // so the error speaks of the number of elements.
  core::Json nine = core::Json::array();
  for (const char* key :
       {"id", "domain", "role", "locator", "format", "adapter", "revision", "fingerprint", "freshness"})
    nine.push_back(value[key]);
  EXPECT_NE(core::codec::read<SourceState>(nine).error().text.find("struct SourceState with 10 elements"),
            std::string::npos);
  // The second "domain" goes in as raw text right after the opening brace, because a Json object
  // cannot hold one key twice.
  std::string twice = core::codec::to_text(state);
  twice.insert(1, R"("domain":"x",)");
  EXPECT_NE(core::codec::read_text<SourceState>(twice).error().text.find("domain"), std::string::npos);
}

// A copied source row, as JSON text: unknown keys are passed over and the configuration may be left off.
TEST(SourceForm, ReadFromText) {
  // Both texts end after the fingerprint, the ninth member, and are left open: head is an object
  // without its closing brace, items the inside of an array. Each case adds its own ending.
  const std::string head =
      fmt::format(R"({{"id":"{}","project_id":"{}","domain":"ledger","role":"primary","locator":"l.md",)"
                  R"("format":"markdown","adapter":"md","revision":3,"fingerprint":"sha256:ab")",
                  kA, kB);
  const std::string items =
      fmt::format(R"("{}","{}","ledger","primary","l.md","markdown","md",3,"sha256:ab")", kA, kB);
  // The freshness and configuration are compared just for cases that read; a null config is what a
  // source without a configuration must have.
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    core::SourceFreshness freshness = core::SourceFreshness::Fresh;
    core::Json config = nullptr;
  };
  // Errors are matched in full, position included. The array of nine fails at its closing bracket:
  // 1 + 113 + 1 characters give column 115. A repeated key is refused at the key itself, before
  // its value, and revision -1 is reported ahead of the fields that text lacks. core::Json{1} is
  // the array [1], not the number 1.
  const Case cases[] = {
      {head + R"(,"freshness":"fresh"})", ""},
      {head + R"(,"extra":{"a":[{"b":null}]},"freshness":"fresh","config":{"k":1}})", "",
       core::SourceFreshness::Fresh, core::Json{{"k", 1}}},
      {head + R"(,"freshness":{"stale":null},"config":null})", "", core::SourceFreshness::Stale},
      {"[" + items + R"(,"unavailable"])", "", core::SourceFreshness::Unavailable},
      {"[" + items + R"(,"fresh",[1]])", "", core::SourceFreshness::Fresh, core::Json{1}},
      {"[" + items + "]", "invalid length 9, expected struct Source with 11 elements at line 1 column 115"},
      {head + R"(,"freshness":"Fresh"})",
       "unknown variant `Fresh`, expected one of `fresh`, `stale`, `unavailable` at line 1 column 222"},
      {head + R"(,"freshness":"fresh","config":null,"config":1})",
       "duplicate field `config` at line 1 column 245"},
      {fmt::format(R"({{"id":"{}","project_id":"{}","revision":-1}})", kA, kB),
       "invalid value: integer `-1`, expected u64 at line 1 column 90"},
      {head + "}", "missing field `freshness` at line 1 column 203"},
      {"5", "invalid type: integer `5`, expected struct Source at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto source = core::codec::read_text<Source>(c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(source ? std::string("(read)") : source.error().text, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(source) << c.text << ": " << source.error().text;
    EXPECT_EQ(source->id, kA);
    EXPECT_EQ(source->revision, 3u);
    EXPECT_EQ(source->freshness, c.freshness) << c.text;
    EXPECT_EQ(source->config, c.config) << c.text;
    // Whichever form it was read from, a source written out and read again must be equal to the
    // first.
    EXPECT_EQ(core::codec::read_text<Source>(core::codec::to_text(*source)), *source) << c.text;
  }
}

}  // namespace
}  // namespace kiv::store::records

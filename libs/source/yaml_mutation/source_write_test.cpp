/*
 * Checks that a stored proposal turns into exactly the expected new ledger text, or into the
 * expected refusal, for YAML and Markdown ledgers. A fixture holds the ledger text in memory and
 * derives the registered source, the patch and the loader's snapshot from it, so a test sets text,
 * path and adapter before it builds a patch. Results are compared as whole texts, which also shows
 * that neighbouring records, comments and line endings survive. The last test calls the record
 * lookup directly, with the same patch against three versions of the ledger.
 */
#include "source/yaml_mutation/source_write.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/mutation/request.hpp"
#include "core/testing/completion_records.hpp"
#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::yaml_mutation {
namespace {

using core::EntityKind;
using core::Json;
using core::mutation::MutationPatch;

// Stands both in the patch target and in the known ids passed for key "a"; the two must agree for
// the record to be recognised as the target.
constexpr const char* kItemId = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

// The text is fingerprinted anew on each call of source(), patch() and prepare(). A patch built
// before the text is changed therefore stays bound to the old fingerprint.
struct Fixture {
  testing::ScratchDir dir;
  manifest::SourceSpec spec = testing::spec("ledger", "yaml-ledger-v1");
  std::string text = "work_items:\n  - id: a\n    title: Old # keep\n    status: ready\n    score: 1\n";
  std::string relative = "ledger.yaml";
  std::string adapter = "yaml-ledger-v1";

  // Turns the fixture into a Markdown ledger at tasks.md.
  void use_markdown(Json options = Json::object()) {
    // Adapter and spec change together, because source() reports the one and the loader in
    // prepare() hands over the other. The text stays YAML until the test replaces it.
    adapter = "markdown-ledger-v1";
    spec = testing::spec("ledger", "markdown-ledger-v1", std::move(options));
    relative = "tasks.md";
  }

  // Reported as fresh at the current text, so the refusals tested here come from the proposal, the
  // path or the adapter and not from staleness.
  editing::RegisteredSource source() const {
    return {.row = testing::context().source,
            .domain = "ledger",
            .adapter = adapter,
            .freshness = core::SourceFreshness::Fresh,
            .fingerprint = core::hash::sha256_fingerprint(text)};
  }
  // The default pointer is a list index, which suits YAML. Markdown tests pass the external key
  // instead, as in /work_items/a.
  MutationPatch patch(Json changes, std::optional<std::string> pointer = "/work_items/0") const {
    MutationPatch p;
    p.version = 1;
    p.target.kind = EntityKind::WorkItem;
    p.target.meta.id = kItemId;
    p.target.meta.external_key = "a";
    p.target.meta.revision = 4;
    p.target.meta.source_ref = {.source_id = testing::kSourceId,
                                .locator = testing::kLocator,
                                .source_revision = 4,
                                .source_fingerprint = core::hash::sha256_fingerprint(text),
                                .pointer = std::move(pointer)};
    p.source_config = Json::object();
    p.intent = "edit";
    p.changes = std::move(changes);
    return p;
  }
  // Sends the patch through its stored JSON form, as a real proposal would arrive, and uses the
  // overload that takes a loader, so no registered source has to be matched.
  core::Result<editing::PreparedSourceWrite> prepare(const MutationPatch& p) const {
    core::mutation::MutationProposal stored{
        core::codec::to_json(p), std::string(core::mutation::operation_name(p)), testing::kSourceId,
        core::hash::sha256_fingerprint(text), core::mutation::ProposalStatus::Ready};
    // The fixture saves no ledger file: the path is just joined under the scratch directory, where
    // its relative part decides whether it counts as runtime-owned, and the bytes come from
    // memory.
    auto load = [this]() -> core::Result<editing::LoadedSource> {
      return editing::LoadedSource{spec, (dir.path() / relative).string(), testing::file_snapshot(text)};
    };
    return prepare_yaml_mutation(dir.path().string(), source(), stored,
                                 {{{EntityKind::WorkItem, "a"}, kItemId}}, load);
  }
};

// Folds success and failure into one string, so that an unexpected result shows up in the
// comparison. It takes the bare error text; tests that also check the kind of error use display(),
// which puts a prefix such as "invalid input: " in front.
std::string outcome(const core::Result<editing::PreparedSourceWrite>& r) {
  return r ? r->after.bytes : "error: " + r.error().text;
}

// Title and score change in place, while the trailing "# keep" and the untouched status line have
// to come through byte for byte.
TEST(PrepareYamlMutation, WritesOnlyChangedFields) {
  Fixture f;
  auto write = f.prepare(f.patch(Json::parse(R"({"title":"New","score":2})")));
  ASSERT_TRUE(write) << write.error().display();
  EXPECT_EQ(write->after.bytes,
            "work_items:\n  - id: a\n    title: New # keep\n    status: ready\n    score: 2\n");
  EXPECT_EQ(write->plan.before_fingerprint, f.source().fingerprint);
  EXPECT_EQ(write->plan.after_fingerprint, core::hash::sha256_fingerprint(write->after.bytes));
  // A sha256 in hex has 64 digits; the length shows that a target hash was filled in without
  // fixing its value.
  EXPECT_EQ(write->plan.target_after_hash.size(), 64u);

  // The proposal speaks of title, but the mapping stores it under name, so the edit has to land on
  // the name line and must not add a title.
  Fixture mapped;
  mapped.spec = testing::spec("ledger", "yaml-ledger-v1", Json::parse(R"({"field_map":{"title":"name"}})"));
  mapped.text = "work_items:\n  - id: a\n    name: Old\n    status: ready\n";
  EXPECT_EQ(outcome(mapped.prepare(mapped.patch(Json::parse(R"({"title":"New"})")))),
            "work_items:\n  - id: a\n    name: New\n    status: ready\n");
  // With no name line to replace, the field is appended at the end of the record, at its
  // indentation, with key and value in JSON quotes.
  mapped.text = "work_items:\n  - id: a\n    status: ready\n";
  EXPECT_EQ(outcome(mapped.prepare(mapped.patch(Json::parse(R"({"title":"New"})")))),
            "work_items:\n  - id: a\n    status: ready\n    \"name\": \"New\"\n");
}

TEST(PrepareYamlMutation, Refusals) {
  Fixture f;
  // The title is already "Old", so the edit would leave the record as it is.
  EXPECT_EQ(outcome(f.prepare(f.patch(Json::parse(R"({"title":"Old"})")))),
            "error: proposal would not change its source record");
  EXPECT_EQ(outcome(f.prepare(f.patch(Json::parse(R"({"owner":"me"})")))),
            "error: field owner requires its domain action");
  Fixture runtime;
  runtime.relative = ".kiv/ledger.yaml";
  EXPECT_EQ(outcome(runtime.prepare(runtime.patch(Json::parse(R"({"title":"x"})")))),
            "error: runtime-owned files cannot be source mutation targets");
  // The ledger init writes for the project is a source; its neighbours under .kiv stay runtime state.
  for (const char* path : {".kiv/intake/inventory.json", ".kiv/intake/work-ledger.yaml.bak",
                           ".kiv/mutations/work-ledger.yaml", ".kiv/state.db"}) {
    Fixture neighbour;
    neighbour.relative = path;
    EXPECT_EQ(outcome(neighbour.prepare(neighbour.patch(Json::parse(R"({"title":"x"})")))),
              "error: runtime-owned files cannot be source mutation targets")
        << path;
  }
  // Same text and same change as the plain fixture, so the outcome must be identical although the
  // path lies under .kiv.
  Fixture intake;
  intake.relative = ".kiv/intake/work-ledger.yaml";
  const std::string written = outcome(f.prepare(f.patch(Json::parse(R"({"title":"New"})"))));
  // Without this check the comparison below would also pass if both fixtures failed with the same
  // error.
  EXPECT_FALSE(written.starts_with("error")) << written;
  EXPECT_EQ(outcome(intake.prepare(intake.patch(Json::parse(R"({"title":"New"})")))), written);
  // The spec still names the YAML ledger adapter; the registered source's adapter alone leads to
  // this refusal.
  Fixture workstreams;
  workstreams.adapter = "yaml-workstream-ledger-v1";
  EXPECT_EQ(outcome(workstreams.prepare(workstreams.patch(Json::parse(R"({"title":"x"})")))),
            "error: this source adapter has no automatic writer");
}

TEST(PrepareYamlMutation, MarkdownLedgersGoToTheTaskEditor) {
  Fixture f;
  f.use_markdown();
  // The lines end in CRLF, which the edit has to keep. The second task already has a priority of
  // its own, which would give away an edit on the wrong line.
  f.text =
      "- [ ] Ship <!-- kiv:id=\"a\" -->\r\n- [ ] Other <!-- kiv:id=\"b\" --> <!-- kiv:priority=\"low\" "
      "-->\r\n";
  auto at_key = [&](Json changes) { return f.patch(std::move(changes), "/work_items/a"); };
  auto write = f.prepare(at_key(Json::parse(R"({"priority":"high"})")));
  ASSERT_TRUE(write) << write.error().display();
  // Task a had no priority, so a new comment is added at the end of its line, before the CRLF.
  EXPECT_EQ(write->after.bytes,
            "- [ ] Ship <!-- kiv:id=\"a\" --> <!-- kiv:priority=\"high\" -->\r\n"
            "- [ ] Other <!-- kiv:id=\"b\" --> <!-- kiv:priority=\"low\" -->\r\n");
  EXPECT_EQ(write->plan.after_size, write->after.bytes.size());

  // An edit that changes nothing is refused here by the check of the write plan, whereas the YAML
  // road answers that the proposal would not change its source record.
  EXPECT_EQ(outcome(f.prepare(at_key(Json::parse(R"({"title":"Ship"})")))),
            "error: invalid mutation write plan fingerprints, target hash or bounded sizes");
  // The index that serves a YAML ledger is refused here, since a Markdown record is addressed by
  // its stable id.
  EXPECT_EQ(outcome(f.prepare(f.patch(Json::parse(R"({"priority":"high"})"), "/work_items/0"))),
            "error: Markdown record has no exact stable ID pointer");
  EXPECT_EQ(outcome(f.prepare(at_key(Json::parse(R"({"owner":"me"})")))),
            "error: field owner requires its domain action");
}

// A status already written in one of two spellings of the wanted state is kept, not reported as
// ambiguous: the current spelling is looked up under the source's own column name.
TEST(PrepareYamlMutation, MarkdownStatusKeepsItsSourceSpelling) {
  Fixture f;
  f.use_markdown(
      Json::parse(R"({"field_map":{"status":"state"},"status_map":{"queued":"planned","todo":"planned"}})"));
  f.text = "| id | title | state |\n|---|---|---|\n| a | Ship | queued |\n";
  auto p = f.patch(Json::parse(R"({"status":"planned"})"), "/work_items/a");
  p.host_edit = core::mutation::HostEditBinding{1,
                                                "req-1",
                                                std::string(64, 'a'),
                                                {"codex", "alice", core::HostEditOrigin::Human},
                                                core::mutation::HostEditAction::ActivateDraft};
  // The cell already says queued, which is planned. Keeping it leaves the text unchanged, hence
  // the refusal of an empty edit; an ambiguous status would give another message.
  EXPECT_EQ(outcome(f.prepare(p)),
            "error: invalid mutation write plan fingerprints, target hash or bounded sizes");
}

// A completing proposal carries the bound evidence of the core's test binding: two records, at
// release_candidate and locally_verified, whose locators are reports/build.json and
// reports/test.json.
MutationPatch completing(MutationPatch p) {
  // The bound transition starts at in progress, so the ledgers that are to be completed below hold
  // that status.
  p.work_action =
      core::work_action::WorkActionBinding{core::WorkAction::Complete, core::WorkStatus::InProgress,
                                           core::WorkStatus::Completed, core::testing::valid_binding()};
  return p;
}

// Kept: the evidence entry already there, in its place, and every other verification field; the
// level is that of the weakest bound record.
constexpr const char* kCompletionChanges =
    R"({"status":"completed","evidence":["reports/old.json","reports/build.json","reports/test.json"],)"
    R"("verification":{"by":"ci","evidence_level":"locally_verified"}})";

TEST(PrepareYamlMutation, CompletionMustEqualTheRecordsChangeSet) {
  Fixture f;
  f.text =
      "work_items:\n  - id: a\n    title: Ship # keep\n    status: in_progress\n    evidence:\n"
      "      - reports/old.json\n    verification:\n      by: ci\n";
  auto write = f.prepare(completing(f.patch(Json::parse(kCompletionChanges))));
  ASSERT_TRUE(write) << write.error().display();
  // The block list and the nested mapping are each replaced as a whole by a one-line JSON value,
  // while the comment on the title line stays.
  EXPECT_EQ(write->after.bytes,
            "work_items:\n  - id: a\n    title: Ship # keep\n    status: completed\n"
            "    evidence: [\"reports/old.json\",\"reports/build.json\",\"reports/test.json\"]\n"
            "    verification: {\"by\":\"ci\",\"evidence_level\":\"locally_verified\"}\n");

  // Each case departs from the accepted change set in one respect: three alter the changes, and
  // the last keeps them but points at index 3 of a list with one record.
  struct Case {
    std::string changes;
    std::optional<std::string> pointer;
    std::string error;
  };
  const Case cases[] = {
      // The old evidence entry dropped.
      {R"({"status":"completed","evidence":["reports/build.json","reports/test.json"],)"
       R"("verification":{"by":"ci","evidence_level":"locally_verified"}})",
       "/work_items/0",
       "invalid input: completion patch must preserve existing evidence and verification metadata exactly"},
      // The other verification field dropped.
      {R"({"status":"completed","evidence":["reports/old.json","reports/build.json","reports/test.json"],)"
       R"("verification":{"evidence_level":"locally_verified"}})",
       "/work_items/0",
       "invalid input: completion patch must preserve existing evidence and verification metadata exactly"},
      // The strongest level instead of the weakest.
      {R"({"status":"completed","evidence":["reports/old.json","reports/build.json","reports/test.json"],)"
       R"("verification":{"by":"ci","evidence_level":"release_candidate"}})",
       "/work_items/0",
       "invalid input: completion patch must preserve existing evidence and verification metadata exactly"},
      {kCompletionChanges, "/work_items/3", "mutation unsupported: exact YAML record is missing"},
  };
  for (const auto& c : cases) {
    auto r = f.prepare(completing(f.patch(Json::parse(c.changes), c.pointer)));
    // The word "passed" stands in for a success, so a case that is wrongly accepted fails the
    // comparison instead of reading an error that is not there.
    EXPECT_EQ(r ? "passed" : r.error().display(), c.error) << c.changes;
  }

  Fixture scalar;
  // A plain string has no fields to keep or to add evidence_level to, so completion is refused
  // before the change sets can be compared.
  scalar.text =
      "work_items:\n  - id: a\n    title: Ship\n    status: in_progress\n    verification: manual\n";
  auto refused = scalar.prepare(completing(scalar.patch(Json::parse(kCompletionChanges))));
  EXPECT_EQ(refused ? "passed" : refused.error().display(),
            "mutation unsupported: source verification metadata is not a mapping");
}

TEST(PrepareYamlMutation, MarkdownCompletionMustEqualTheRecordsChangeSet) {
  Fixture f;
  f.use_markdown();
  f.text =
      "- [ ] Ship <!-- kiv:id=\"a\" --> <!-- kiv:status=\"in_progress\" --> "
      "<!-- kiv:evidence=[\"reports/old.json\"] --> <!-- kiv:verification={\"by\":\"ci\"} -->\n"
      "- [ ] Other <!-- kiv:id=\"b\" -->\n";
  auto at_key = [&](std::string_view changes) {
    return completing(f.patch(Json::parse(changes), "/work_items/a"));
  };
  auto write = f.prepare(at_key(kCompletionChanges));
  ASSERT_TRUE(write) << write.error().display();
  // Completing also ticks the checkbox, from [ ] to [x], in step with the status comment. Evidence
  // and verification stay inside their own comments as JSON, and task b is unchanged.
  EXPECT_EQ(write->after.bytes,
            "- [x] Ship <!-- kiv:id=\"a\" --> <!-- kiv:status=\"completed\" --> "
            "<!-- kiv:evidence=[\"reports/old.json\",\"reports/build.json\",\"reports/test.json\"] --> "
            "<!-- kiv:verification={\"by\":\"ci\",\"evidence_level\":\"locally_verified\"} -->\n"
            "- [ ] Other <!-- kiv:id=\"b\" -->\n");

  // Drops the "by" field, as one of the YAML cases does; the Markdown road reports it as a rule
  // violation rather than as invalid input.
  auto refused = f.prepare(at_key(
      R"({"status":"completed","evidence":["reports/old.json","reports/build.json","reports/test.json"],)"
      R"("verification":{"evidence_level":"locally_verified"}})"));
  EXPECT_EQ(refused ? "passed" : refused.error().display(),
            "rule violation: completion must preserve current verification fields");
  // Evidence is a single string here, so there is no list to append the bound locators to. The
  // lambda reads the fixture by reference, so the next patch is bound to this new text.
  f.text = "- [ ] Ship <!-- kiv:id=\"a\" --> <!-- kiv:evidence=\"reports/old.json\" -->\n";
  refused = f.prepare(at_key(kCompletionChanges));
  EXPECT_EQ(refused ? "passed" : refused.error().display(),
            "mutation unsupported: source evidence is not an appendable list");
}

// The patch keeps its pointer /work_items/0 and the fingerprint of the first text throughout, so
// the lookup has to go by id and external key.
TEST(LocateRecord, IdentityNotPosition) {
  Fixture f;
  auto p = f.patch(Json::parse(R"({"title":"x"})"));
  KnownIds ids = {{{EntityKind::WorkItem, "a"}, kItemId}};
  auto before = locate_record(f.source(), f.spec, testing::file_snapshot(f.text), ids, p);
  ASSERT_TRUE(before) << before.error().display();
  // The first 12 characters are "work_items:" and its newline. Cutting them puts record a after b,
  // at index 1 instead of 0.
  std::string moved = "work_items:\n  - id: b\n    title: B\n    status: ready\n" + f.text.substr(12);
  auto after = locate_record(f.source(), f.spec, testing::file_snapshot(moved), ids, p);
  ASSERT_TRUE(after) << after.error().display();
  // Only the position has changed, and the hash leaves out source_ref and revision, so it must be
  // equal.
  EXPECT_EQ(after->target_hash, before->target_hash);
  // The opposite case: the same fields at the same index, but under key c. Standing in the right
  // place must not be enough to be taken for the target.
  std::string rekeyed = "work_items:\n  - id: c\n    title: Old # keep\n    status: ready\n    score: 1\n";
  auto lost = locate_record(f.source(), f.spec, testing::file_snapshot(rekeyed), ids, p);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "source mutation changed the target identity");
}

}  // namespace
}  // namespace kiv::source::yaml_mutation

/*
 * Tests the preparation of draft records from ledgers held in memory. The Ledger fixture builds a
 * matching source row and loader from one text, and each test varies the spec, path or row and
 * then compares the resulting bytes or the error text. They cover the YAML layout with mapped
 * names, the refusals and the Markdown form.
 */
#include "source/yaml_create/work_creation.hpp"

#include <gtest/gtest.h>

#include "source/testing/ledger_fixtures.hpp"
#include "source/testing/scratch_dir.hpp"

namespace kiv::source::yaml_create {
namespace {

using core::Json;

struct Ledger {
  testing::ScratchDir dir;
  manifest::SourceSpec spec;
  std::string text;
  // Only the path changes between the runtime-file cases; it is joined to the scratch directory,
  // which also serves as the project root.
  std::string relative = "ledger.yaml";

  CreationSource source() const {
    // Fresh, and fingerprinted from the current text, so the row agrees with what loader returns
    // unless a test alters it.
    return {.row = testing::context().source,
            .domain = spec.domain,
            .adapter = spec.adapter,
            .freshness = core::SourceFreshness::Fresh,
            .fingerprint = core::hash::sha256_fingerprint(text)};
  }
  editing::SourceLoader loader() const {
    // Captures this, so the Ledger must outlive the loader. The snapshot comes from text, and no
    // ledger file is written by the fixture.
    return [this]() -> core::Result<editing::LoadedSource> {
      return editing::LoadedSource{spec, (dir.path() / relative).string(), testing::file_snapshot(text)};
    };
  }
  core::Result<PreparedCreation> create(const CreationFields& fields, std::string key = "K") const {
    return create_work_record(dir.path().string(), source(), key, "New", fields, loader());
  }
};

// Folds success and failure into one string, so a failed comparison shows the actual error.
std::string outcome(const core::Result<PreparedCreation>& r) {
  return r ? r->after.bytes : "error: " + r.error().text;
}

TEST(WorkCreation, YamlRecordLayoutAndMapping) {
  Ledger ledger{.spec = testing::spec(
                    "ledger", "yaml-ledger-v1",
                    Json::parse(R"({"field_map":{"summary":"about"},"status_map":{"idea":"draft"}})")),
                .text = "work_items:\n  - id: a\n    title: A\n    status: ready\n"};
  // tags is given before summary, yet "about" is expected before "tags": the order comes from the
  // canonical names. The status is written "idea" because the map gives that word for draft.
  auto created = ledger.create({{"tags", Json::array({"x"})}, {"summary", "s"}});
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(
      created->after.bytes,
      "work_items:\n  - id: a\n    title: A\n    status: ready\n  - \"id\": \"K\"\n    \"title\": \"New\"\n"
      "    \"status\": \"idea\"\n    \"about\": \"s\"\n    \"tags\": [\"x\"]\n");
  EXPECT_EQ(created->record,
            Json::parse(R"({"id":"K","title":"New","status":"idea","about":"s","tags":["x"]})"));
  EXPECT_EQ(created->after.fingerprint, core::hash::sha256_fingerprint(created->after.bytes));
  EXPECT_FALSE(created->after.review);
}

TEST(WorkCreation, Refusals) {
  Ledger ledger{.spec = testing::spec("ledger", "yaml-ledger-v1"),
                .text = "work_items:\n  a:\n    title: A\n    status: ready\n"};
  // {"summary":"…"} is 14 bytes around the text.
  auto largest = ledger.create({{"summary", std::string(65536 - 14, 'a')}});
  // 65522 letters and 14 bytes around them make exactly 65536. Only the size refusal is ruled out
  // here; another error would still pass.
  EXPECT_TRUE(largest || !largest.error().text.starts_with("creation fields")) << largest.error().text;
  // One letter more makes 65537 bytes and crosses the limit.
  EXPECT_EQ(
      outcome(ledger.create({{"summary", std::string(65537 - 14, 'a')}})),
      "error: creation fields must be bounded source facts: summary, goal, acceptance, next_action, kind, "
      "paths, tags, priority, depends_on, owner, milestone; status remains draft");
  // The first 50 characters are enough to recognize the shared message; the capital S makes the
  // name unknown.
  EXPECT_EQ(outcome(ledger.create({{"Summary", "x"}})).substr(0, 50),
            "error: creation fields must be bounded source fact");
  // The ledger is a keyed map that already holds a, so the refusal comes before any text is built.
  EXPECT_EQ(outcome(ledger.create({}, "a")), "error: new task key already exists");

  Ledger stale{.spec = ledger.spec, .text = ledger.text};
  auto source = stale.source();
  // The fingerprint still matches, so freshness alone causes this refusal.
  source.freshness = core::SourceFreshness::Stale;
  auto refused = create_work_record(stale.dir.path().string(), source, "K", "T", {}, stale.loader());
  EXPECT_EQ(refused.error().text, "refresh the ledger before creating work");
  // Takes a new row, fresh again, so that only the fingerprint differs in the next case.
  source = stale.source();
  source.fingerprint = core::hash::sha256_fingerprint("other");
  EXPECT_EQ(create_work_record(stale.dir.path().string(), source, "K", "T", {}, stale.loader()).error().text,
            "ledger changed before preparing new work");

  Ledger runtime{.spec = ledger.spec, .text = ledger.text, .relative = ".kiv/ledger.yaml"};
  EXPECT_EQ(outcome(runtime.create({})), "error: runtime files cannot be task sources");
  // Below .kiv this work ledger is accepted, while its neighbour inventory.json in the same
  // directory is refused.
  Ledger intake{.spec = ledger.spec, .text = ledger.text, .relative = ".kiv/intake/work-ledger.yaml"};
  EXPECT_TRUE(intake.create({})) << outcome(intake.create({}));
  Ledger inventory{.spec = ledger.spec, .text = ledger.text, .relative = ".kiv/intake/inventory.json"};
  EXPECT_EQ(outcome(inventory.create({})), "error: runtime files cannot be task sources");

  Ledger executable{
      .spec = testing::spec("ledger", "yaml-ledger-v1", Json::parse(R"({"status_map":{"draft":"ready"}})")),
      .text = ledger.text};
  EXPECT_EQ(
      outcome(executable.create({})),
      "error: the source maps draft to an executable state; configure one unambiguous draft spelling before "
      "creation");
}

TEST(WorkCreation, MarkdownTaskThenFields) {
  Ledger ledger{.spec = testing::spec("ledger", "markdown-ledger-v1"),
                .text = "- [ ] a <!-- kiv:id=\"A\" -->\n",
                .relative = "tasks.md"};
  // The new task carries key and draft status first; the owner mark is added after them by the
  // field edit.
  EXPECT_EQ(outcome(ledger.create({{"owner", "me"}})),
            "- [ ] a <!-- kiv:id=\"A\" -->\n- [ ] New <!-- kiv:id=\"K\" --> <!-- kiv:status=\"draft\" --> "
            "<!-- kiv:owner=\"me\" -->\n");
  // The adapter is unchanged, so the domain "plan" alone makes the source unsuitable.
  Ledger wrong_domain{.spec = testing::spec("plan", "markdown-ledger-v1"), .text = ledger.text};
  EXPECT_EQ(outcome(wrong_domain.create({})), "error: new work requires a registered YAML ledger");
}

}  // namespace
}  // namespace kiv::source::yaml_create

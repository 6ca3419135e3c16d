#include "context/budget/rendered_context.hpp"

#include <gtest/gtest.h>

#include "context/budget/whole_chunk_budget.hpp"
#include "context/render/hard_subset.hpp"
#include "context/render/rendered_verification.hpp"
#include "context/testing/fake_context_reads.hpp"

namespace kiv::context::render {
namespace {

using budget::ChunkSection;
using budget::ContextChunk;

constexpr const char* kWork = "01HZX3V8K9Q2M4N6P7R8S9T0VB";
constexpr const char* kRule = "01HZX3V8K9Q2M4N6P7R8S9T0VC";

budget::ContextIdentity identity() {
  return {.project_id = "01HZX3V8K9Q2M4N6P7R8S9T0VA",
          .project_key = "demo",
          .project_revision = 7,
          .work_item_id = kWork,
          .work_item_key = "W-1",
          .work_item_revision = 3};
}

rules::RulesReport report() {
  rules::RulesReport r;
  r.work.meta.id = kWork;
  r.work.meta.external_key = "W-1";
  r.work.meta.revision = 3;
  r.work.status = core::WorkStatus::InProgress;
  r.work.raw_status = "In \"progress\"";
  r.work.next_action = "write tests";
  r.complete = true;
  return r;
}

TEST(HardSubset, ChunksOfACompleteAndAnIncompleteReport) {
  rules::RulesReport r = report();
  r.work.acceptance = {"builds", "passes"};
  core::Rule rule;
  rule.meta.id = kRule;
  rule.meta.external_key = "R-1";
  rule.meta.revision = 4;
  rule.text = "Never push.";
  rule.scope = core::Scope{core::ScopeKind::Path, "src/"};
  r.rules = {rule};
  auto chunks = hard_subset_chunks(r);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].text,
            "Status: \"in_progress\"\nRaw status: \"In \\\"progress\\\"\"\nBlocker present: "
            "false\nBlocker:\n\nNext "
            "Action:\nwrite tests");
  EXPECT_EQ((*chunks)[1].key, "acceptance");
  EXPECT_EQ((*chunks)[1].text, "builds\npasses");
  EXPECT_EQ((*chunks)[2].text, "Severity: hard\nScope: {\"type\":\"path\",\"value\":\"src/\"}\nNever push.");
  EXPECT_EQ((*chunks)[2].entities, (std::vector<budget::EntityRef>{{"rule", kRule, 4}}));

  // Incomplete without issues or unresolved rules: the gaps chunk holds only its first line;
  // an empty acceptance list still gives the acceptance chunk.
  r = report();
  r.complete = false;
  chunks = hard_subset_chunks(r);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[1].text, "");
  EXPECT_EQ((*chunks)[2].key, "hard_context_gaps");
  EXPECT_EQ((*chunks)[2].text, "CONTEXT INCOMPLETE (hard subset)");

  values::RuleApplicability unresolved;
  unresolved.rule.item = rule;
  unresolved.reasons = {"path context is unknown", "rule source is Stale"};
  r.unresolved = {unresolved};
  r.issues = {"rules source is missing"};
  chunks = hard_subset_chunks(r);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->back().text,
            "CONTEXT INCOMPLETE (hard subset)\nrules source is missing\nR-1: path context is unknown; rule "
            "source is "
            "Stale");
  EXPECT_EQ(chunks->back().entities, (std::vector<budget::EntityRef>{{"rule", kRule, 4}}));
}

TEST(RenderedContext, ChunkTextEndingInLineFeedLeavesBlankLine) {
  ContextChunk a{"a", ChunkSection::Acceptance, "", {{"work_item", kWork, 3}}};
  ContextChunk b{"b", ChunkSection::Acceptance, "ends\n", {}};
  ContextChunk c{"c", ChunkSection::Acceptance, "next", {}};
  auto out = budget::render_context(identity(), {{&c, false}, {&b, false}, {&a, true}}, 2, std::nullopt);
  EXPECT_TRUE(out.text.ends_with(
      "\n## Acceptance\n[a]\nwork_item:01HZX3V8K9Q2M4N6P7R8S9T0VB@r3\n\n[b]\nends\n\n[c]\nnext\n"
      "\nOptional chunks omitted: 2. Full details remain available through explicit "
      "queries.\n"))
      << out.text;
  ASSERT_EQ(out.spans.size(), 3u);
  EXPECT_EQ(out.text.substr(out.spans[1].start, out.spans[1].end - out.spans[1].start), "ends\n");
  EXPECT_EQ(out.spans[0].start, out.spans[0].end);
}

class Verification : public ::testing::Test {
 protected:
  testing::FakeContextReads store;
  std::vector<ContextChunk> required = {
      {"W-1", ChunkSection::Work, "Status: fine\npassword=hunter2", {{"work_item", kWork, 3}}}};
  std::vector<budget::OptionalChunk> optional = {{{"note", ChunkSection::Metadata, "plain", {}}, 10, 0}};

  budget::BudgetedContext compiled() {
    auto c = budget::select_whole_chunks(identity(), core::Json::object(), required, optional, 1000);
    EXPECT_TRUE(c) << c.error().display();
    return *c;
  }
};

TEST_F(Verification, PassesForAFaithfulRenderingWithAReviewedLabelledValue) {
  EXPECT_TRUE(verify_rendered_context(store, compiled(), required, optional));
}

TEST_F(Verification, EditedTextIsAConflict) {
  auto c = compiled();
  c.rendered_context.insert(c.rendered_context.find("plain"), "x");
  EXPECT_EQ(verify_rendered_context(store, c, required, optional).error().display(),
            "source fingerprint conflict: context rendering differs from its reviewed chunks");
}

// The rendering is compared piece by piece with the budgeted text: a change anywhere, one more
// or one less byte at the end included, is caught.
TEST_F(Verification, AnyDifferenceFromTheChunksIsAConflict) {
  const std::string faithful = compiled().rendered_context;
  const std::vector<std::pair<const char*, std::string>> edits = {
      {"a byte more at the end", faithful + "\n"},
      {"the last byte gone", faithful.substr(0, faithful.size() - 1)},
      {"empty", ""},
      {"the header", "X" + faithful.substr(1)},
      {"a key line", std::string(faithful).replace(faithful.find("[W-1]"), 5, "[W-2]")},
      {"the footer", std::string(faithful).replace(faithful.find("omitted: ") + 9, 1, "7")},
      {"a chunk's text", std::string(faithful).replace(faithful.find("fine"), 4, "FINE")},
  };
  for (const auto& [where, text] : edits) {
    auto c = compiled();
    c.rendered_context = text;
    auto verified = verify_rendered_context(store, c, required, optional);
    ASSERT_FALSE(verified) << where;
    EXPECT_EQ(verified.error().display(),
              "source fingerprint conflict: context rendering differs from its reviewed chunks")
        << where;
  }
}

TEST_F(Verification, FindingsOutsideTheirChunkOrCredentialsFail) {
  const std::string violation =
      "rule violation: context contains a credential or a finding across reviewed chunk boundaries";
  // A labelled value in a key line.
  required[0].key = "password=hunter2";
  EXPECT_EQ(verify_rendered_context(store, compiled(), required, optional).error().display(), violation);
  // A credential anywhere, even inside a chunk the store accepts.
  required[0].key = "W-1";
  required[0].text = "token ghp_abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(verify_rendered_context(store, compiled(), required, optional).error().display(), violation);
}

TEST_F(Verification, StoreReviewFailurePassesThrough) {
  store.review_items = [](const std::vector<budget::EntityRef>&, const std::string& text) -> core::Status {
    if (text.find("password") != std::string::npos)
      return core::fail(
          core::Error::source_conflict("output is not covered by the selected reviewed entity fields"));
    return {};
  };
  EXPECT_EQ(verify_rendered_context(store, compiled(), required, optional).error().display(),
            "source fingerprint conflict: output is not covered by the selected reviewed entity fields");
}

// A chunk whose entities are out of order or repeated is rendered, and reviewed, in normal form.
TEST_F(Verification, ChunksOutOfNormalFormAreCheckedInIt) {
  required[0].entities = {{"work_item", kWork, 3}, {"rule", kRule, 4}, {"work_item", kWork, 3}};
  std::vector<std::vector<budget::EntityRef>> reviewed;
  store.review_items = [&](const std::vector<budget::EntityRef>& entities,
                           const std::string&) -> core::Status {
    reviewed.push_back(entities);
    return {};
  };
  EXPECT_TRUE(verify_rendered_context(store, compiled(), required, optional));
  ASSERT_EQ(reviewed.size(), 2u);
  EXPECT_EQ(reviewed[0], (std::vector<budget::EntityRef>{{"rule", kRule, 4}, {"work_item", kWork, 3}}));
}

}  // namespace
}  // namespace kiv::context::render

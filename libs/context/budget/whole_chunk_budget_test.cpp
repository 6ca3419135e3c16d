/*
 * Pins down whole-chunk selection in two ways: by exact text, token count, hash and error message,
 * and by holding each fast path of the internal namespace against a slower, plainer one. Small
 * helpers build an identity and chunks, which go through select_whole_chunks or
 * select_workstream_chunks, and the tests then read the returned context or the displayed error.
 * The hash and segment tests call the internal functions directly, on contexts and chunks put
 * together by hand or at random. Random input comes from generators with fixed seeds, so a failing
 * round can be run again. The expected strings spell out ids, revisions and token counts, so a
 * change to the shared constants or to the demo identity moves many of them together.
 */
#include "context/budget/whole_chunk_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "context/budget/internal/whole_chunk_selection.hpp"
#include "context/budget/rendered_context.hpp"
#include "context/budget/token_count.hpp"
#include "context/testing/project_ids.hpp"
#include "context/token_budget.hpp"
#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"

namespace kiv::context::budget {
namespace {

using testing::kProject;
// The ids appear again as literals inside the expected texts and error messages, so a new value
// here must be carried into those strings too.
constexpr const char* kWork = "01HZX3V8K9Q2M4N6P7R8S9T0VB";
constexpr const char* kRule = "01HZX3V8K9Q2M4N6P7R8S9T0VC";

// Tests lean on these exact values: work revision 3 is what a chunk citing revision 2 conflicts
// with, and project revision 7 is printed in the plain header. The branch is not set here, yet
// renders as "main", and without source versions the "Sources:" line stands with nothing under it.
ContextIdentity demo_identity() {
  return ContextIdentity{.project_id = kProject,
                         .project_key = "demo",
                         .project_revision = 7,
                         .work_item_id = kWork,
                         .work_item_key = "W-1",
                         .work_item_revision = 3};
}

// The request enters the hash but not the rendered text, so editing it would break the golden hash
// while the golden text still matched.
const core::Json kRequest = core::Json{{"intent", "work"}};

ContextChunk chunk(std::string key, ChunkSection section, std::string text,
                   std::vector<EntityRef> entities = {}) {
  return ContextChunk{std::move(key), section, std::move(text), std::move(entities)};
}

// A lower priority number is tried earlier; among equal priorities the higher recency goes first.
OptionalChunk optional(ContextChunk c, uint16_t priority, uint64_t recency = 0) {
  return OptionalChunk{std::move(c), priority, recency};
}

// Keeps the order of omitted_chunks, so a comparison with a literal list checks the order of trial
// as well as the membership.
std::vector<std::string> omitted_keys(const BudgetedContext& c) {
  std::vector<std::string> keys;
  for (const auto& o : c.omitted_chunks) keys.push_back(o.key);
  return keys;
}
// The order is that of the result, which follows the rendering and not the order in which the
// chunks were passed in.
std::vector<std::string> selected_keys(const BudgetedContext& c) {
  std::vector<std::string> keys;
  for (const auto& s : c.selected_chunks) keys.push_back(s.key);
  return keys;
}

// The text and hash of an empty context are a file format: checkpoints store the hash.
TEST(WholeChunkBudget, EmptyContextGolden) {
  // 85 is exactly what the empty context costs, header and omission footer included, so this call
  // also proves that the limit is inclusive.
  auto c = select_whole_chunks(demo_identity(), kRequest, {}, {}, 85);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(
      c->rendered_context,
      "Project: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA] r7\nWork: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0VB] r3\nBranch: "
      "main\nSources:\n\nOptional chunks omitted: 0. Full details remain available through explicit "
      "queries.\n");
  // With no optional chunk to add, the final count and the count of the required part must be the
  // same number.
  EXPECT_EQ(c->token_estimate, 85u);
  EXPECT_EQ(c->required_tokens, 85u);
  EXPECT_EQ(c->context_hash, "2f1cdab2e982216f133f3df49ae5d45ae72b0e1e4ad5d737901ae33ff6665e7f");
  EXPECT_EQ(c->policy, "kiv.whole_chunks.v1");
  // The work item of the identity counts as a selected entity even when no chunk cites it, at the
  // revision the identity gives.
  ASSERT_EQ(c->selected_entities.size(), 1u);
  EXPECT_EQ(c->selected_entities[0], (EntityRef{"work_item", kWork, 3}));
  EXPECT_TRUE(c->omitted_chunks.empty());

  // One token less than the context needs: the call fails instead of shortening the text, and the
  // message names 85 as the budget to ask for.
  auto over = select_whole_chunks(demo_identity(), kRequest, {}, {}, 84);
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().display(),
      "context budget exceeded: required 85, budget 84; a budget of 85 or more fits the required context: "
      "ask again with that budget (--budget 85)");
}

// Sources the context does not cite are one header line; a change to any of
// them still changes the context hash, and a stale one is always listed.
TEST(WholeChunkBudget, UncitedSourcesAreSummedUpInOneLine) {
  // Revision, fingerprint and, by default, freshness are the same for every source made here, so
  // the tests below depend only on id, locator and the one stale entry.
  auto source = [](std::string id, std::string locator,
                   core::SourceFreshness freshness = core::SourceFreshness::Fresh) {
    return SourceVersion{std::move(id), 1, "sha256:" + std::string(64, 'a'), freshness, std::move(locator)};
  };
  ContextIdentity identity = demo_identity();
  // The ids are deliberately not in order, and only S4 is stale. With S1 as the cited source, S1
  // stays because it is cited and S4 because it is stale, while S2 and S3 are folded into the
  // summary, which gives two listed sources and a count of 2.
  identity.source_versions = {
      source("01HZX3V8K9Q2M4N6P7R8S9T0S3", "file:///p/adr/2.md"),
      source("01HZX3V8K9Q2M4N6P7R8S9T0S1", "file:///p/work.yaml"),
      source("01HZX3V8K9Q2M4N6P7R8S9T0S2", "file:///p/adr/1.md"),
      source("01HZX3V8K9Q2M4N6P7R8S9T0S4", "file:///p/adr/3.md", core::SourceFreshness::Stale)};
  const auto cites_ledger = [](const std::string& id) { return id == "01HZX3V8K9Q2M4N6P7R8S9T0S1"; };
  ContextIdentity cited = identity;
  // cite_sources changes the identity in place, so it works on a copy; the full list in `identity`
  // is needed again further down.
  cite_sources(cited, cites_ledger);
  ASSERT_EQ(cited.source_versions.size(), 2u);
  EXPECT_EQ(cited.source_versions[0].locator, "file:///p/work.yaml");
  EXPECT_EQ(cited.source_versions[1].freshness, core::SourceFreshness::Stale);
  ASSERT_TRUE(cited.other_sources);
  EXPECT_EQ(cited.other_sources->count, 2u);

  auto c = select_whole_chunks(cited, kRequest, {}, {}, 1000);
  ASSERT_TRUE(c) << c.error().display();
  // The digest is taken from the result, not written as a literal, because the point is that the
  // header shows the same digest the identity carries.
  const std::string header =
      "Sources:\n01HZX3V8K9Q2M4N6P7R8S9T0S1 r1 sha256:" + std::string(64, 'a') +
      " Fresh file:///p/work.yaml\n01HZX3V8K9Q2M4N6P7R8S9T0S4 r1 sha256:" + std::string(64, 'a') +
      " Stale file:///p/adr/3.md\nOther sources: 2 registered, all fresh, not cited by this work (kiv source "
      "list); versions " +
      cited.other_sources->digest + "\n";
  EXPECT_NE(c->rendered_context.find(header), std::string::npos) << c->rendered_context;

  // Entry 0 is S3, which is neither cited nor stale, so its new revision can show only through the
  // digest. The edit is made on the full list because `cited` no longer holds S3 as an entry of
  // its own.
  identity.source_versions[0].revision = 2;  // an uncited source changed
  ContextIdentity moved = identity;
  cite_sources(moved, cites_ledger);
  EXPECT_NE(moved.other_sources->digest, cited.other_sources->digest);
  auto after = select_whole_chunks(moved, kRequest, {}, {}, 1000);
  ASSERT_TRUE(after);
  EXPECT_NE(after->context_hash, c->context_hash);

  // When every source is cited nothing is left to sum up: other_sources stays unset instead of
  // holding a count of zero, and all four entries remain listed.
  ContextIdentity all = identity;
  cite_sources(all, [](const std::string&) { return true; });
  EXPECT_FALSE(all.other_sources);
  EXPECT_EQ(all.source_versions.size(), 4u);
}

// Covers the layout in full: sections in their fixed order whatever the input order, chunks by key
// within a section, and one heading shared by the chunks of a section.
TEST(WholeChunkBudget, RendersSectionsInOrderWithSharedHeadings) {
  auto identity = demo_identity();
  identity.source_versions = {{kRule, 2, "sha256:ab", core::SourceFreshness::Stale, "rules.md"}};
  // The input runs against the expected order, so a rendering that merely kept it would fail.
  // "one\n" ends in a line feed and "two" does not, yet both come out followed by exactly one
  // before the next blank line. Only R-1 has an entity, so only R-1 gets a reference line.
  std::vector<ContextChunk> required = {chunk("R-2", ChunkSection::Rules, "two"),
                                        chunk("R-1", ChunkSection::Rules, "one\n", {{"rule", kRule, 4}}),
                                        chunk("G-1", ChunkSection::Goal, "goal")};
  auto c = select_whole_chunks(identity, kRequest, required, {}, 1000);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(
      c->rendered_context,
      "Project: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA] r7\nWork: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0VB] r3\nBranch: "
      "main\nSources:\n01HZX3V8K9Q2M4N6P7R8S9T0VC r2 sha256:ab Stale rules.md\n"
      "\n## Goal\n[G-1]\ngoal\n"
      "\n## Rules\n[R-1]\nrule:01HZX3V8K9Q2M4N6P7R8S9T0VC@r4\none\n\n[R-2]\ntwo\n"
      "\nOptional chunks omitted: 0. Full details remain available through explicit queries.\n");
  EXPECT_EQ(selected_keys(*c), (std::vector<std::string>{"G-1", "R-1", "R-2"}));

  WorkstreamBinding binding{1, "01HZX3V8K9Q2M4N6P7R8S9T0VD", 5, 6, "reader"};
  // The same identity under a binding prints a shorter header: the project loses its revision, and
  // the source its revision and fingerprint, while freshness and locator stay.
  auto w = select_workstream_chunks(identity, binding, kRequest, {}, {}, 1000);
  ASSERT_TRUE(w) << w.error().display();
  // Cuts at the first blank line, which ends the header, so the comparison leaves out the footer.
  EXPECT_EQ(
      w->rendered_context.substr(0, w->rendered_context.find("\n\n")),
      "Project: demo [01HZX3V8K9Q2M4N6P7R8S9T0VA]\nWorkstream: 01HZX3V8K9Q2M4N6P7R8S9T0VD | authority 5 | "
      "ownership 6\nWork: W-1 [01HZX3V8K9Q2M4N6P7R8S9T0VB] r3\nBranch: main\nSources:\n"
      "01HZX3V8K9Q2M4N6P7R8S9T0VC Stale rules.md");
  EXPECT_EQ(w->policy, "kiv.workstream_chunks.v1");
  // Zero is not a valid ownership revision; the binding is refused before any context is returned.
  binding.ownership_revision = 0;
  EXPECT_EQ(select_workstream_chunks(identity, binding, kRequest, {}, {}, 1000).error().display(),
            "invalid input: invalid workstream context identity");
}

// Each block is a case of its own with fresh input: fit, trial order, refusal over budget,
// duplicate keys, revision conflicts, and what the hash depends on.
TEST(WholeChunkBudget, SelectionTable) {
  const std::string big(4000, 'x');
  // A large chunk that does not fit is left out; a later small one is still kept.
  {
    // The empty context already takes 85 of the 200 tokens, so "big" fails its trial. The trials
    // must go on after that failure, or "small", with the later priority 20, would be lost too.
    auto c = select_whole_chunks(demo_identity(), kRequest, {},
                                 {optional(chunk("big", ChunkSection::Goal, big), 10),
                                  optional(chunk("small", ChunkSection::Goal, "tiny"), 20)},
                                 200);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(selected_keys(*c), std::vector<std::string>{"small"});
    EXPECT_EQ(omitted_keys(*c), std::vector<std::string>{"big"});
    EXPECT_EQ(c->omitted_chunks[0].reason, "insufficient_budget_for_whole_chunk");
    EXPECT_NE(c->rendered_context.find("Optional chunks omitted: 1."), std::string::npos);
    // Recounts the finished text, footer included, so a count kept from an earlier trial with
    // another number of omitted chunks would show up here if it differed.
    EXPECT_EQ(c->token_estimate, count_tokens(c->rendered_context));
  }
  // Equal priorities: recency descending, then section, then key. With room for
  // only one chunk, the first in trial order is kept and the rest are omitted in order.
  {
    const std::string text(60, 'y');
    // All priorities are 10, so the ties decide. "new" wins with recency 9 although its section is
    // Metadata; "z", "a" and "b" share recency 1, where Goal comes before Rules and then "a"
    // before "b"; "old" has recency 0 and comes last despite being in Goal. The budget of 120
    // leaves 35 tokens above the empty context, enough for one chunk.
    auto c = select_whole_chunks(demo_identity(), kRequest, {},
                                 {optional(chunk("b", ChunkSection::Rules, text), 10, 1),
                                  optional(chunk("a", ChunkSection::Rules, text), 10, 1),
                                  optional(chunk("z", ChunkSection::Goal, text), 10, 1),
                                  optional(chunk("old", ChunkSection::Goal, text), 10, 0),
                                  optional(chunk("new", ChunkSection::Metadata, text), 10, 9)},
                                 120);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(selected_keys(*c), std::vector<std::string>{"new"});
    EXPECT_EQ(omitted_keys(*c), (std::vector<std::string>{"z", "a", "b", "old"}));
  }
  // A required set over the budget is refused with the budget that fits it, and that budget fits, optional
  // chunks left out; over the largest budget none fits.
  {
    const std::vector<ContextChunk> required = {chunk("R", ChunkSection::Rules, std::string(300, 'r'))};
    const std::vector<OptionalChunk> more = {optional(chunk("o", ChunkSection::Goal, "tiny"), 10)};
    // Even the empty context needs 85 tokens, so a budget of 50 cannot hold this one.
    auto over = select_whole_chunks(demo_identity(), kRequest, required, more, 50);
    ASSERT_FALSE(over);
    // The needed size also travels as typed details, so a caller can retry with it without parsing
    // the message.
    const auto* needed = over.error().details<core::BudgetExceededDetails>();
    ASSERT_NE(needed, nullptr);
    EXPECT_EQ(
        over.error().display(),
        fmt::format("context budget exceeded: required {0}, budget 50; a budget of {0} or more fits the "
                    "required context: ask again with that budget (--budget {0})",
                    needed->required));
    // Retrying with exactly the reported number must succeed, also with an optional chunk on
    // offer; a number even one token too low would send the caller round again.
    auto fits = select_whole_chunks(demo_identity(), kRequest, required, more, needed->required);
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fits->required_tokens, needed->required);
    // Called directly with 100001, one above the largest allowed budget, where advice to retry
    // would be useless and the message has to say that no budget fits.
    EXPECT_EQ(
        context_budget_exceeded(100001, 5000).display(),
        "context budget exceeded: required 100001, budget 5000; no budget fits: the required context is "
        "over the largest budget, 100000");
  }
  // The same (section, key) required and optional is refused; other sections may share a key.
  {
    // Identity of a chunk is the pair of section and key, across the required and the optional
    // list; in the second call the sections differ, so the shared key "K" is accepted.
    auto dup = select_whole_chunks(demo_identity(), kRequest, {chunk("K", ChunkSection::Rules, "r")},
                                   {optional(chunk("K", ChunkSection::Rules, "o"), 1)}, 1000);
    EXPECT_EQ(dup.error().display(), "invalid input: duplicate context chunk K");
    EXPECT_TRUE(select_whole_chunks(demo_identity(), kRequest, {chunk("K", ChunkSection::Rules, "r")},
                                    {optional(chunk("K", ChunkSection::Decisions, "o"), 1)}, 1000));
  }
  // One rule at revisions 3 and 4 is refused, even when the second chunk would be omitted.
  {
    // With a budget of 200 the chunk holding `big` could not be kept, so the error shows that
    // revisions are compared over all chunks offered, not just over those selected.
    auto conflict = select_whole_chunks(
        demo_identity(), kRequest, {chunk("R", ChunkSection::Rules, "r", {{"rule", kRule, 3}})},
        {optional(chunk("R-again", ChunkSection::Rules, big, {{"rule", kRule, 4}}), 1)}, 200);
    EXPECT_EQ(conflict.error().display(),
              "invalid input: conflicting entity revision 01HZX3V8K9Q2M4N6P7R8S9T0VC");
    // Records named at historical revisions by change chunks may differ.
    EXPECT_TRUE(select_whole_chunks(demo_identity(), kRequest,
                                    {chunk("c1", ChunkSection::Delta, "a", {{"delta:rules", kRule, 3}}),
                                     chunk("c2", ChunkSection::Delta, "b", {{"delta:rules", kRule, 4}})},
                                    {}, 1000));
    // The demo identity has this work item at revision 3 and the chunk cites it at 2, which is
    // refused even though no other chunk disagrees.
    auto work =
        select_whole_chunks(demo_identity(), kRequest,
                            {chunk("W-1", ChunkSection::Work, "w", {{"work_item", kWork, 2}})}, {}, 1000);
    EXPECT_EQ(work.error().display(), "invalid input: work revision conflicts with context identity");
  }
  // A budget change changes the hash; the workstream hash ignores the project revision.
  {
    // The empty context fits both budgets and reads the same, so the budget is the only thing that
    // can part the two hashes. Repeating the call with 85 must give the first hash again.
    auto a = select_whole_chunks(demo_identity(), kRequest, {}, {}, 85);
    auto b = select_whole_chunks(demo_identity(), kRequest, {}, {}, 86);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rendered_context, b->rendered_context);
    EXPECT_NE(a->context_hash, b->context_hash);
    EXPECT_EQ(a->context_hash, select_whole_chunks(demo_identity(), kRequest, {}, {}, 85)->context_hash);

    WorkstreamBinding binding{1, "01HZX3V8K9Q2M4N6P7R8S9T0VD", 5, 6, "reader"};
    auto identity = demo_identity();
    identity.source_versions = {{kRule, 2, "sha256:ab", core::SourceFreshness::Fresh, "rules.md"}};
    auto w1 = select_workstream_chunks(identity, binding, kRequest, {}, {}, 1000);
    // Project revision, source revision and source fingerprint all change here, and none of them
    // is printed in the workstream header. The hash has to stay equal, or a reader would see a new
    // context behind an unchanged text.
    identity.project_revision = 8;
    identity.source_versions[0].revision = 3;
    identity.source_versions[0].fingerprint = "sha256:cd";
    auto w2 = select_workstream_chunks(identity, binding, kRequest, {}, {}, 1000);
    ASSERT_TRUE(w1 && w2);
    EXPECT_EQ(w1->context_hash, w2->context_hash);
    // The plain policy tells the two identities apart: this one has project revision 8 and one
    // source, the demo identity revision 7 and none.
    EXPECT_NE(select_whole_chunks(identity, kRequest, {}, {}, 1000)->context_hash,
              select_whole_chunks(demo_identity(), kRequest, {}, {}, 1000)->context_hash);
  }
}

// The accepted range is tested at its edges, 0 and 100001 refused and 100000 allowed, followed by
// blank keys and repeated sources.
TEST(WholeChunkBudget, InputChecks) {
  auto identity = demo_identity();
  EXPECT_EQ(select_whole_chunks(identity, kRequest, {}, {}, 0).error().display(),
            "invalid input: context token budget must be 1..100000");
  EXPECT_EQ(select_whole_chunks(identity, kRequest, {}, {}, 100001).error().display(),
            "invalid input: context token budget must be 1..100000");
  EXPECT_TRUE(select_whole_chunks(identity, kRequest, {}, {}, 100000));
  // A key made only of white space counts as blank, not just an empty one.
  EXPECT_EQ(select_whole_chunks(identity, kRequest, {chunk(" ", ChunkSection::Goal, "g")}, {}, 1000)
                .error()
                .display(),
            "invalid input: context chunk and entity kinds must have keys");
  // An exact repeat of a source is dropped without an error, and the identity in the result shows
  // the single entry that is left.
  identity.source_versions = {{kRule, 2, "sha256:ab", core::SourceFreshness::Fresh, "r.md"},
                              {kRule, 2, "sha256:ab", core::SourceFreshness::Fresh, "r.md"}};
  auto once = select_whole_chunks(identity, kRequest, {}, {}, 1000);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->identity.source_versions.size(), 1u);
  // The same id with another fingerprint is no longer a repeat but a contradiction, and there is
  // no rule for choosing one, so the call fails.
  identity.source_versions[1].fingerprint = "sha256:cd";
  EXPECT_EQ(select_whole_chunks(identity, kRequest, {}, {}, 1000).error().display(),
            "invalid input: conflicting context source 01HZX3V8K9Q2M4N6P7R8S9T0VC");
  // Starts over from the demo identity, so that the blank work item key is the only thing wrong
  // with this input.
  identity = demo_identity();
  identity.work_item_key = "";
  EXPECT_EQ(select_whole_chunks(identity, kRequest, {}, {}, 1000).error().display(),
            "invalid input: context identity keys must not be blank");
}

// The hashed text is written directly for speed; it must be the compact writer's text
// of the same object, whatever the keys hold.
TEST(WholeChunkBudget, HashTextIsTheCompactFormOfTheHashedObject) {
  BudgetedContext c;
  c.token_budget = 900;
  c.policy = "kiv.whole_chunks.v1";
  // The first key mixes a quote, a backslash, a line feed, a control byte and a non-ASCII letter,
  // which a JSON writer has to treat differently. One chunk has two entities and the other none,
  // so both filled and empty lists are written.
  c.selected_chunks = {
      {"q\"\\\n\x01é", ChunkSection::Rules, true, {{"rule", kRule, 4}, {"work_item", kWork, 3}}},
      {"b", ChunkSection::Goal, false, {}}};
  c.selected_entities = {{"k\t", kRule, 1}};
  c.omitted_chunks = {
      {"o\x7f", ChunkSection::Metadata, {{"goal", kWork, 2}}, "insufficient_budget_for_whole_chunk"},
      {"p", ChunkSection::Delta, {}, "insufficient_budget_for_whole_chunk"}};
  core::Json identity = core::codec::to_json(demo_identity());
  // Null, a boolean, a negative number and a fraction in a nested value check that the caller's
  // request is written like any other JSON.
  core::Json request = core::Json{{"z", 1.5}, {"a", {nullptr, true, -3}}};
  std::string rendered = "text\n\"quoted\" \x1f";
  // These nine members are everything the hash covers. The token counts are not among them, so a
  // new member in the hashed text must be added here as well.
  core::Json object = core::Json::object();
  object["policy"] = c.policy;
  object["tokenizer"] = c.tokenizer;
  object["budget"] = c.token_budget;
  object["identity"] = identity;
  object["request"] = request;
  object["selected_chunks"] = core::codec::to_json(c.selected_chunks);
  object["selected_entities"] = core::codec::to_json(c.selected_entities);
  object["omitted_chunks"] = core::codec::to_json(c.omitted_chunks);
  object["rendered_context"] = rendered;
  EXPECT_EQ(internal::hash_text(c, identity, request, rendered), core::json::compact(object));

  // The hash is fed in pieces: small texts and ones far larger than a piece hash as the whole text.
  EXPECT_EQ(internal::context_hash(c, identity, request, rendered),
            core::hash::sha256_hex(internal::hash_text(c, identity, request, rendered)));
  // Appends copies of the first two entries in turn until each list holds 3002, so the lists too
  // grow far past one piece. Index i % 2 points only at those first two, which stay in place as
  // the lists grow.
  for (int i = 0; i < 3000; ++i) {
    c.omitted_chunks.push_back(c.omitted_chunks[static_cast<size_t>(i % 2)]);
    c.selected_chunks.push_back(c.selected_chunks[static_cast<size_t>(i % 2)]);
  }
  // The x's go in front, so the characters that need escaping now sit at the very end of a long
  // text.
  rendered = std::string(200000, 'x') + rendered;
  EXPECT_EQ(internal::context_hash(c, identity, request, rendered),
            core::hash::sha256_hex(internal::hash_text(c, identity, request, rendered)));

  // A long text is quoted a part at a time: escapes on either side of every cut, and at it.
  static constexpr char kEscaped[] = {'"', '\\', '\n', '\x01'};
  // The step of 1021 does not divide 16 * 1024, so the escaped characters land at shifting
  // distances from the cuts, and the four kinds take turns.
  for (size_t i = 0; i < rendered.size(); i += 1021) rendered[i] = kEscaped[i / 1021 % 4];
  // Puts an escape on both sides of every multiple of 16384: the first cut writes a quote at 16383
  // and a backslash at 16384. The text is 200015 characters long, so there are twelve cuts, and
  // the loop condition keeps both writes inside it.
  for (size_t cut = 16 * 1024; cut + 1 < rendered.size(); cut += 16 * 1024) {
    rendered[cut - 1] = '"';
    rendered[cut] = '\\';
  }
  // The object still holds the values from before the lists and the text grew, so these three
  // members are set again; the others have not changed.
  object["rendered_context"] = rendered;
  object["selected_chunks"] = core::codec::to_json(c.selected_chunks);
  object["omitted_chunks"] = core::codec::to_json(c.omitted_chunks);
  EXPECT_EQ(internal::hash_text(c, identity, request, rendered), core::json::compact(object));
  EXPECT_EQ(internal::context_hash(c, identity, request, rendered),
            core::hash::sha256_hex(core::json::compact(object)));
}

// Entities are sorted and repeats dropped; references differing in revision stay.
TEST(WholeChunkBudget, ChunkIdentityNormalizesEntities) {
  // The repeated ("rule", 2) is dropped and the rest sorted by kind and, the ids being equal here,
  // by revision: goal 1, rule 1, rule 2. Two revisions of one rule are left alone at this stage;
  // refusing them is up to the selection.
  auto n =
      chunk_identity(chunk("k", ChunkSection::Goal, "t",
                           {{"rule", kRule, 2}, {"goal", kRule, 1}, {"rule", kRule, 2}, {"rule", kRule, 1}}));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->entities,
            (std::vector<EntityRef>{{"goal", kRule, 1}, {"rule", kRule, 1}, {"rule", kRule, 2}}));
}

// Texts that stress where pre-tokens may run: line feeds, white space, '/', digits,
// punctuation and non-ASCII letters.
std::string random_text(std::mt19937& rng) {
  // The last piece is spelled like a special token of the tokenizer, but here it is ordinary text
  // and must count the same whether the text is split or whole.
  static const std::vector<std::string> pieces = {"\n",
                                                  "\n\n",
                                                  " ",
                                                  "  ",
                                                  "\t",
                                                  "\r\n",
                                                  "/",
                                                  "//",
                                                  "#",
                                                  "## ",
                                                  "[",
                                                  "]",
                                                  ".",
                                                  ":",
                                                  "'s",
                                                  "123",
                                                  "4567",
                                                  "word",
                                                  "Word",
                                                  "WORD",
                                                  "é",
                                                  "日本",
                                                  "👍",
                                                  "\u00a0",
                                                  "\u2028",
                                                  "x",
                                                  "-",
                                                  "*",
                                                  "\"",
                                                  "\\",
                                                  "<|endoftext|>"};
  // Zero is a possible length, so empty texts occur as well.
  std::uniform_int_distribution<size_t> len(0, 24);
  // The upper bound of the distribution is inclusive, hence size() - 1.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string s;
  // The length is drawn once, in the loop's first clause; drawing it in the condition would give a
  // new limit on every pass.
  for (size_t i = 0, n = len(rng); i < n; ++i) s += pieces[pick(rng)];
  return s;
}

// The cached count of a rendering is the sum of its separately counted pieces; it
// must equal the count of the whole text, whatever the chunk texts hold.
TEST(WholeChunkBudget, SegmentSumEqualsWholeCount) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> section(0, 9);
  // Zero chunks is among the cases, which leaves just the header and the footer to be summed.
  std::uniform_int_distribution<int> count(0, 8);
  for (int round = 0; round < 400; ++round) {
    auto identity = demo_identity();
    // Every third round puts random text into a source locator, so the header can end in awkward
    // characters too, not only the chunks.
    if (round % 3 == 0)
      identity.source_versions = {{kRule, 1, "sha256:ab", core::SourceFreshness::Fresh, random_text(rng)}};
    std::vector<ContextChunk> chunks;
    for (int i = 0, n = count(rng); i < n; ++i) {
      // Long texts are counted in segments split inside lines as well.
      std::string text = random_text(rng);
      // Every fourth round adds 60 parts. Two in three begin with " Word" and so do not themselves
      // start a new line, which makes lines long enough to be split inside; the third begins with
      // a line feed.
      for (int part = 0, parts = round % 4 == 0 ? 60 : 0; part < parts; ++part)
        text += (part % 3 ? " Word" : "\n") + random_text(rng);
      // The leading "k" and index keep the keys distinct and not blank whatever random text
      // follows, and that text puts line feeds and punctuation into the key line as well.
      chunks.push_back(chunk("k" + std::to_string(i) + random_text(rng),
                             static_cast<ChunkSection>(section(rng)), std::move(text)));
    }
    std::vector<const ContextChunk*> pointers;
    std::vector<ChunkRef> refs;
    // Pointers into `chunks` are taken only once it is complete; a later push_back could move the
    // elements and leave them dangling.
    for (const auto& c : chunks) {
      pointers.push_back(&c);
      refs.push_back({&c, false});
    }
    // Spreads the omitted count over 0 to 4999, for example 997 in round 1 and 982 in round 6, so
    // the number in the footer varies in digits and length.
    uint64_t omitted = static_cast<uint64_t>(round) * 997 % 5000;
    std::optional<WorkstreamBinding> binding;
    // Odd rounds use the workstream header and even rounds the plain one, so both layouts go
    // through the same comparison.
    if (round % 2) binding = WorkstreamBinding{1, "01HZX3V8K9Q2M4N6P7R8S9T0VD", 5, 6, "r"};
    auto whole = count_tokens(render_context(identity, refs, omitted, binding).text);
    ASSERT_EQ(internal::segment_sum(identity, binding, pointers, omitted), whole) << "round " << round;
  }
}

// Holds the fast count against the bytewise one, which serves as the reference, on lengths from 0
// to 597 in steps of three.
TEST(WholeChunkBudget, SureStartCountsAgree) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> ascii(0, 127);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // Odd rounds use arbitrary bytes, so invalid UTF-8 is included. Even rounds draw from ten
    // characters around which pre-tokens may split; index 10 is the literal's terminating zero, so
    // zero bytes occur too.
    for (int i = 0, n = round * 3; i < n; ++i)
      text += static_cast<char>(round % 2 ? byte(rng) : " \t\n/'a9.Z_"[ascii(rng) % 11]);
    ASSERT_EQ(internal::sure_pretoken_start_count(text), internal::sure_pretoken_start_count_bytewise(text))
        << "round " << round;
  }
}

// The cached trial counting selects exactly what rendering and counting every trial does.
TEST(WholeChunkBudget, CachedTrialsAgreeWithLiteralTrials) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> section(0, 9);
  std::uniform_int_distribution<int> priority(0, 3);
  for (int round = 0; round < 40; ++round) {
    // Twelve chunks share four priorities and three recencies, so ties are certain and the later
    // ordering rules take part in every round.
    std::vector<OptionalChunk> optional_chunks;
    // Prose in every other round: chunks that cannot fit are then mostly refused
    // before they are counted whole, and must be exactly those the literal method refuses.
    std::uniform_int_distribution<int> words(0, 120);
    // Odd rounds give random pieces. Even rounds give "Some" followed by up to 120 words, where
    // words 0, 7, 14 and so on bring in a line feed, a tab, digits and a slash.
    auto text = [&] {
      if (round % 2) return random_text(rng) + random_text(rng);
      std::string s = "Some";
      for (int w = 0, n = words(rng); w < n; ++w) s += w % 7 ? " word" : " x.y\n\t12 /p";
      return s;
    };
    for (int i = 0; i < 12; ++i)
      optional_chunks.push_back(
          optional(chunk("o" + std::to_string(i), static_cast<ChunkSection>(section(rng)), text()),
                   static_cast<uint16_t>(priority(rng)), static_cast<uint64_t>(i % 3)));
    std::vector<ContextChunk> required = {chunk("W-1", ChunkSection::Work, random_text(rng))};
    // Required chunks in several sections: their count is summed from pieces, and when
    // they do not fit the count reported must still be the whole rendering's.
    if (round % 4 == 1) {
      // This branch runs in rounds 1, 5, 9 and so on, which are all odd, so text() returns random
      // pieces here and not prose.
      required.push_back(chunk("rule:R-1", ChunkSection::Rules, text()));
      required.push_back(chunk("delta:1", ChunkSection::Delta, random_text(rng)));
    }
    // Budgets rise from 120 to 276 over the rounds, so the point at which chunks stop fitting
    // moves.
    uint64_t budget = 120 + static_cast<uint64_t>(round) * 4;
    // Both calls get the same input and differ only in the counting mode, so any difference in the
    // results comes from the cached counts.
    auto cached = internal::select_chunks(demo_identity(), std::nullopt, kRequest, required, optional_chunks,
                                          budget, internal::TrialCounting::CachedSegments);
    auto literal = internal::select_chunks(demo_identity(), std::nullopt, kRequest, required, optional_chunks,
                                           budget, internal::TrialCounting::Literal);
    // The two modes must also agree on refusal, with the same message and so the same required
    // count; after a refusal there is no context to compare, and the round ends.
    ASSERT_EQ(cached.has_value(), literal.has_value());
    if (!cached) {
      EXPECT_EQ(cached.error().display(), literal.error().display());
      continue;
    }
    EXPECT_EQ(cached->required_tokens, literal->required_tokens);
    EXPECT_EQ(cached->token_estimate, literal->token_estimate);
    EXPECT_EQ(cached->rendered_context, literal->rendered_context);
    // The hash covers the omitted chunks and their reasons as well, so it catches a difference
    // that the text, which gives only their number, would not show.
    EXPECT_EQ(cached->context_hash, literal->context_hash);
  }
}

}  // namespace
}  // namespace kiv::context::budget

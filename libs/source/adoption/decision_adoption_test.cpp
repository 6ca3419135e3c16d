/*
 * Drives prepare_adoption and rewrite_decision_metadata over small documents and compares the
 * resulting texts, statuses and refusal messages. The fixture puts a document into a test project,
 * gets its row back and builds an adoption bound to that row, so the values match unless a test
 * alters them. Prepared results are fed back through document() as the starting point for
 * superseding, repeating or invalidating an adoption. The last two tests need no project and check
 * the text rewriting and the content fingerprint on their own.
 */
#include "source/adoption/decision_adoption.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/record.hpp"
#include "source/decisions/decision_documents.hpp"
#include "source/testing/document_project.hpp"

namespace kiv::source::adoption {
namespace {

using core::DecisionStatus;
using core::EntityKind;
using core::ErrorKind;
using core::Json;

constexpr std::string_view kDecisionId = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr std::string_view kProposed =
    "---\nid: ADR-1\ntitle: Use SQLite\nstatus: proposed\n---\n# Use SQLite\n\nIt is small.\n";
constexpr std::string_view kPath = "adr/0001-sqlite.md";

class DecisionAdoptionTest : public ::testing::Test {
 protected:
  // The registered row of ADR-1 with `bytes` on disk.
  store::records::Source document(std::string_view bytes) { return project_.decision(kPath, bytes); }

  // The candidate takes its source id and fingerprint from the row, so it names the bytes just
  // written unless a test overrides it. content_fingerprint is left unset, because
  // prepare_adoption computes it.
  core::DecisionAdoption adoption_of(const store::records::Source& row, std::string key = "ADR-1") {
    return {.version = 1,
            .request_key = "req-1",
            .actor = {.host = "desk", .subject = "ann"},
            .reason = "agreed in review",
            .candidate = {
                .source_id = row.id, .external_key = std::move(key), .source_fingerprint = row.fingerprint}};
  }

  core::Result<document::PreparedDocument> prepare(const store::records::Source& row,
                                                   const core::DecisionAdoption& adoption,
                                                   AdoptionMode mode = AdoptionMode::Adopt) {
    return prepare_adoption(project_.root(), row, adoption, mode, ids_);
  }

  // The one decision of `bytes` as the reader sees it in ADR-1's file.
  core::Decision reread(const store::records::Source& row, const locator::SourceSnapshot& after) {
    auto catalog = decisions::parse_decision_documents(
        after,
        {.source = {.id = row.id, .locator = row.locator, .revision = row.revision}, .object_ids = ids_},
        testing::spec("decisions", "markdown-directory-v1"));
    EXPECT_TRUE(catalog) << catalog.error().display();
    return catalog->decisions.at(0);
  }

  testing::DocumentProject project_;
  // Plays the part of the ids already projected by the store. Adoption needs this entry, as the
  // last refusal shows by clearing it.
  document::KnownIds ids_{{{EntityKind::Decision, "ADR-1"}, std::string(kDecisionId)}};
};

TEST_F(DecisionAdoptionTest, AdoptionRewritesOnlyTheFrontMatterAndReadsBackAccepted) {
  auto row = document(kProposed);
  auto adoption = adoption_of(row);
  auto prepared = prepare(row, adoption);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const std::string& text = prepared->after.bytes;
  // The two checks leave out what lies between status and the closing fence, since that is where
  // the adoption is added; everything from the fence on must match byte for byte.
  EXPECT_TRUE(text.starts_with("---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n")) << text;
  EXPECT_TRUE(text.ends_with("\n---\n# Use SQLite\n\nIt is small.\n")) << text;
  EXPECT_EQ(prepared->after.locator, prepared->before->locator);
  EXPECT_EQ(prepared->after.fingerprint, core::hash::sha256_fingerprint(text));
  EXPECT_EQ(prepared->before->bytes, kProposed);

  core::Decision decision = reread(row, prepared->after);
  EXPECT_EQ(decision.status, DecisionStatus::Accepted);
  EXPECT_EQ(decision.meta.id, kDecisionId);
  ASSERT_TRUE(decision.adoption);
  // The caller's adoption had no content fingerprint, so the comparison needs the one
  // prepare_adoption fills in, which is that of the proposed text.
  adoption.content_fingerprint = *decisions::adoption_content_fingerprint(kProposed);
  EXPECT_EQ(*decision.adoption, adoption);

  // Once accepted, the same decision cannot be adopted again.
  auto accepted = document(text);
  // The adoption is rebuilt from the new row, as the old fingerprint would be stopped as a source
  // conflict before the status is looked at.
  auto again = prepare(accepted, adoption_of(accepted));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::InvalidTransition);
  EXPECT_EQ(again.error().text, "adoption requires a proposed decision or an invalidated previous approval");
}

TEST_F(DecisionAdoptionTest, SupersessionKeepsTheAdoptionAndRecordsTheSuccessor) {
  auto row = document(kProposed);
  auto first = prepare(row, adoption_of(row));
  ASSERT_TRUE(first) << first.error().display();
  auto accepted = document(first->after.bytes);
  core::Decision before = reread(accepted, first->after);

  core::DecisionAdoption successor = adoption_of(accepted, "ADR-2");
  // In Supersede mode the row is matched against supersedes, not against the candidate, so the
  // candidate can name another source whose document the project does not hold.
  successor.candidate.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  successor.candidate.source_fingerprint = core::hash::sha256_fingerprint("ADR-2 text");
  successor.supersedes = core::DocumentVersion{accepted.id, "ADR-1", accepted.fingerprint};
  auto superseded = prepare(accepted, successor, AdoptionMode::Supersede);
  ASSERT_TRUE(superseded) << superseded.error().display();
  core::Decision after = reread(accepted, superseded->after);
  EXPECT_EQ(after.status, DecisionStatus::Superseded);
  EXPECT_EQ(after.superseded_by, successor.candidate);
  EXPECT_EQ(after.adoption, before.adoption);

  // Only an accepted decision is superseded.
  auto proposed = document(kProposed);
  successor.supersedes = core::DocumentVersion{proposed.id, "ADR-1", proposed.fingerprint};
  auto refused = prepare(proposed, successor, AdoptionMode::Supersede);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidTransition);
  EXPECT_EQ(refused.error().text, "only an accepted decision can be explicitly superseded");
}

TEST_F(DecisionAdoptionTest, AnAdoptionInvalidatedByAnEditIsReplaced) {
  auto row = document(kProposed);
  auto first = prepare(row, adoption_of(row));
  ASSERT_TRUE(first) << first.error().display();
  // Text added after the front matter changes the content fingerprint, while the adoption keeps
  // the one recorded at approval. The two no longer agree, and the reader reports Unknown instead
  // of Accepted.
  std::string edited = first->after.bytes + "Also fast.\n";
  auto changed = document(edited);
  EXPECT_EQ(reread(changed, locator::SourceSnapshot{changed.locator, changed.fingerprint, edited, {}}).status,
            DecisionStatus::Unknown);

  auto adoption = adoption_of(changed);
  adoption.request_key = "req-2";
  auto readopted = prepare(changed, adoption);
  ASSERT_TRUE(readopted) << readopted.error().display();
  core::Decision decision = reread(changed, readopted->after);
  EXPECT_EQ(decision.status, DecisionStatus::Accepted);
  ASSERT_TRUE(decision.adoption);
  EXPECT_EQ(decision.adoption->request_key, "req-2");
}

TEST_F(DecisionAdoptionTest, Refusals) {
  auto row = document(kProposed);
  // The change callback runs after the row and the adoption have been built from bytes, so it can
  // break a value that otherwise matches. Both kind and text are checked because several refusals
  // share a kind.
  struct Case {
    std::string_view name;
    std::string bytes;
    std::function<void(store::records::Source&, core::DecisionAdoption&)> change;
    ErrorKind kind;
    std::string_view text;
  };
  auto none = [](store::records::Source&, core::DecisionAdoption&) {};
  // The cases follow the order of the checks in prepare_adoption, and a later one passes the
  // earlier checks. The alias and header-line cases get as far as the rewrite, which means the
  // reader took them as proposed; it is the edit that needs the canonical keys.
  const Case cases[] = {
      {"another source", std::string(kProposed),
       [](auto&, auto& a) { a.candidate.source_id = "01ARZ3NDEKTSV4RRFFQ69G5FAW"; },
       ErrorKind::MutationUnsupported, "explicit adoption requires a registered decision document"},
      {"a goal source", std::string(kProposed), [](auto& r, auto&) { r.domain = "goal"; },
       ErrorKind::MutationUnsupported, "explicit adoption requires a registered decision document"},
      {"reviewed version differs", std::string(kProposed),
       [](auto&, auto& a) { a.candidate.source_fingerprint = core::hash::sha256_fingerprint("old"); },
       ErrorKind::SourceConflict, "decision content version changed since review"},
      {"indexed version differs", std::string(kProposed),
       [](auto& r, auto& a) {
         // Row and adoption agree with each other here but not with the file on disk, so only the
         // comparison with the loaded bytes can refuse it.
         r.fingerprint = a.candidate.source_fingerprint = core::hash::sha256_fingerprint("x");
       },
       ErrorKind::SourceConflict, "decision content version changed since review"},
      {"another key", std::string(kProposed), [](auto&, auto& a) { a.candidate.external_key = "ADR-7"; },
       ErrorKind::SourceConflict, "decision key does not match the bound source"},
      {"status under an alias key", "---\nid: ADR-1\n状态: proposed\n---\n# Use SQLite\n", none,
       ErrorKind::MutationUnsupported, "adoption requires canonical id and status in front matter"},
      {"status in a header line", "---\nid: ADR-1\n---\n# Use SQLite\n\nStatus: proposed\n", none,
       ErrorKind::MutationUnsupported, "adoption requires canonical id and status in front matter"},
  };
  for (const Case& c : cases) {
    auto target = document(c.bytes);
    auto adoption = adoption_of(target);
    c.change(target, adoption);
    auto prepared = prepare(target, adoption);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().kind, c.kind) << c.name;
    EXPECT_EQ(prepared.error().text, c.text) << c.name;
  }
  // A decision the store never projected gets a new id on each reading.
  ids_.clear();
  row = document(kProposed);
  // Without an entry the reads before and after the edit give the decision different ids, so the
  // check on the rewritten document refuses it.
  auto unindexed = prepare(row, adoption_of(row));
  ASSERT_FALSE(unindexed);
  EXPECT_EQ(unindexed.error().kind, ErrorKind::RuleViolation);
  EXPECT_EQ(unindexed.error().text,
            "decision metadata is ambiguous or adoption would change its identity/content");
}

TEST(RewriteDecisionMetadata, SetsKeysInPlaceAndRefusesWhatItCannotRewrite) {
  const Json accepted{{"status", "accepted"}};
  struct Case {
    std::string_view text;
    std::string_view expected;  // the new text, or the refusal
  };
  // The first two rows succeed and the rest are refused. The second shows what must survive an
  // edit: CRLF line ends, the comment after the value, and three dots as the closing fence. A
  // blank line or a space before the opening fence counts as having no front matter.
  const Case cases[] = {
      {"---\nid: A\nstatus: proposed\n---\nbody\n", "---\nid: A\nstatus: accepted\n---\nbody\n"},
      {"---\r\nid: A\r\nstatus: proposed # now\r\n...\r\nbody",
       "---\r\nid: A\r\nstatus: accepted # now\r\n...\r\nbody"},
      {"", "empty decision"},
      {"\n---\nid: A\nstatus: proposed\n---\n",
       "adoption requires explicit YAML front matter with id and status"},
      {" ---\nid: A\nstatus: proposed\n---\n",
       "adoption requires explicit YAML front matter with id and status"},
      {"---\nid: A\nstatus: proposed\n", "unterminated decision metadata"},
      {"---\nid: 7\nstatus: proposed\n---\n", "adoption requires canonical id and status in front matter"},
      {"---\nid: A\n---\n", "adoption requires canonical id and status in front matter"},
      {"---\n- a\n---\n", "adoption requires canonical id and status in front matter"},
      {"---\nid: [A\n---\n", "invalid decision metadata"},
  };
  for (const Case& c : cases) {
    auto rewritten = rewrite_decision_metadata(c.text, accepted);
    EXPECT_EQ(rewritten ? *rewritten : rewritten.error().text, c.expected) << c.text;
  }
}

TEST(AdoptionContentFingerprint, IgnoresOnlyTheTransitionKeys) {
  constexpr std::string_view kBase = "---\nid: A\nstatus: proposed\n---\nbody\n";
  auto base = decisions::adoption_content_fingerprint(kBase);
  ASSERT_TRUE(base);
  // Changes all three transition keys, status in place and the other two added, yet the
  // fingerprint must stay the same; otherwise an approval would stop matching as soon as it was
  // written.
  auto transitioned = rewrite_decision_metadata(
      kBase, Json{{"status", "superseded"}, {"adoption", Json{{"version", 1}}}, {"superseded_by", "B"}});
  ASSERT_TRUE(transitioned) << transitioned.error().display();
  EXPECT_EQ(*decisions::adoption_content_fingerprint(*transitioned), *base);
  // A single letter changed in the body, y to Y, is enough to give another fingerprint.
  EXPECT_NE(*decisions::adoption_content_fingerprint("---\nid: A\nstatus: proposed\n---\nbodY\n"), *base);
}

}  // namespace
}  // namespace kiv::source::adoption

/*
 * Pins how the ledger records and enumerations are read and written through the codec. The tests
 * read small JSON texts, then check decoded members, exact error wording or exact output. Since
 * key order and explicit nulls are part of the compared text, reordering a layout or renaming an
 * enumeration value shows up here.
 */
#include "core/ledger.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core {
namespace {

using core::testing::j;
// Holds all eight keys in layout order with nulls spelled out, so reading it and writing it back
// must give this same string. The ProjectionMeta test embeds it as well.
const std::string kRefText =
    R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"plan.md","source_revision":2,)"
    R"("source_fingerprint":"sha256:x","pointer":null,"start_line":1,"end_line":4,)"
    R"("section_fingerprint":null})";

TEST(SourceRefForm, ArrayLengthsAndNulls) {
  // Seven elements stop just before section_fingerprint, which then has no value; six are too few
  // and nine too many.
  auto seven = codec::read<SourceRef>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a",1,"f",null,null,null])"));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->section_fingerprint);
  EXPECT_EQ(
      codec::read<SourceRef>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a",1,"f",null,null])")).error().display(),
      "invalid length 6, expected struct SourceRef with 8 elements");
  EXPECT_FALSE(
      codec::read<SourceRef>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV","a",1,"f",null,null,null,null,1])")));
  auto ref = codec::read<SourceRef>(j(kRefText));
  ASSERT_TRUE(ref);
  EXPECT_EQ(codec::to_text(*ref), kRefText);
}

TEST(ProjectionMetaForm, SourceRefIsRequired) {
  // source_ref is not optional, so a null is a type error and does not produce a default
  // SourceRef.
  EXPECT_EQ(codec::read<ProjectionMeta>(j(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"W-1",)"
                                          R"("revision":1,"source_ref":null})"))
                .error()
                .display(),
            "invalid type: unit value, expected struct SourceRef");
  // The unlisted key "extra" is accepted on reading and absent from the text written below.
  auto m = codec::read<ProjectionMeta>(
      j(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"W-1","revision":1,"extra":true,"source_ref":)" +
        kRefText + "}"));
  ASSERT_TRUE(m);
  EXPECT_EQ(codec::to_text(*m),
            R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","external_key":"W-1","revision":1,"source_ref":)" +
                kRefText + "}");
}

TEST(EvidenceForm, LenientWithRequiredKeys) {
  // Left without its closing brace so that each case can append scope and further keys.
  std::string base =
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
      R"("external_key":"E-1","evidence_type":"test","level":"locally_verified","summary":"s",)"
      R"("locator":"r.json","revision":3,"extra":1)";
  auto e = codec::read<Evidence>(j(base + R"(,"scope":["src/"]})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->command);
  EXPECT_EQ(e->level, EvidenceLevel::LocallyVerified);
  // Optional members that were not given are written as null, not left out.
  EXPECT_EQ(
      codec::to_text(*e),
      R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","work_item_id":null,)"
      R"("external_key":"E-1","evidence_type":"test","level":"locally_verified","summary":"s",)"
      R"("locator":"r.json","sha256":null,"source_sha":null,"command":null,"scope":["src/"],)"
      R"("source_ref":null,"branch_id":null,"revision":3,"verified_at":null})");
  // An empty scope is accepted, but the key itself has to be present.
  EXPECT_EQ(codec::read<Evidence>(j(base + "}")).error().display(), "missing field `scope`");
  // verified_at is signed, so -1 reads; revision is unsigned and refuses the same number.
  EXPECT_TRUE(codec::read<Evidence>(j(base + R"(,"scope":[],"verified_at":-1})")));
  EXPECT_EQ(codec::read<Evidence>(j(base + R"(,"scope":[],"revision":-1})")).error().display(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(codec::read<std::vector<Evidence>>(j("[" + base + R"(,"scope":[]}])"))->size(), 1u);
}

TEST(Enumerations, ReadWriteAndLenientNames) {
  EXPECT_EQ(*codec::read<WorkStatus>(j(R"("unknown")")), WorkStatus::Unknown);
  EXPECT_EQ(*codec::read<EvidenceLevel>(j(R"("unknown")")), EvidenceLevel::Unknown);
  // EntityKind and WorkAction list no "unknown" name, so the word that the two enumerations above
  // accept is an error for them.
  EXPECT_FALSE(codec::read<EntityKind>(j(R"("unknown")")));
  EXPECT_EQ(codec::read<WorkAction>(j(R"("unknown")")).error().display(),
            "unknown variant `unknown`, expected one of `progress`, `block`, `unblock`, `cancel`, `reopen`, "
            "`complete`");
  // 4 is the numeric value of InProgress, yet only names are read, and the name has an underscore,
  // not a hyphen.
  EXPECT_FALSE(codec::read<WorkStatus>(j("4")));
  EXPECT_FALSE(codec::read<WorkStatus>(j(R"("in-progress")")));
  EXPECT_EQ(*codec::read<EvidenceLevel>(codec::to_json(EvidenceLevel::RealEnvironmentValidated)),
            EvidenceLevel::RealEnvironmentValidated);
  EXPECT_EQ(codec::to_json(EntityKind::WorkItem), "work_item");
  std::string text;
  text += codec::to_text(WorkStatus::InProgress);
  text += codec::to_text(EvidenceLevel::ReleaseCandidate);
  text += codec::to_text(EntityKind::WorkItem);
  // Each value is written as a quoted JSON string, hence the doubled quotes where two of them
  // meet.
  EXPECT_EQ(text, R"("in_progress""release_candidate""work_item")");
}

}  // namespace
}  // namespace kiv::core

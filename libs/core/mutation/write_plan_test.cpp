/*
 * Tests the plan validator, the plan's JSON form and the target hash. The first two start from the
 * valid plan of `good_plan`, while the hash test builds its own small records. Error texts are
 * compared in full, so rewording a message in the code fails here.
 */
#include "core/mutation/write_plan.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/testing/json.hpp"

namespace kiv::core::mutation {
namespace {

using core::testing::j;

const std::string kBefore = "sha256:" + std::string(64, 'a');
const std::string kAfter = "sha256:" + std::string(64, 'b');

// The values are positional and follow the member order of the struct. Swapping two string members
// there would still compile, but would put digests in the wrong fields.
MutationWritePlan good_plan() {
  return {"01ARZ3NDEKTSV4RRFFQ69G5FAV", kBefore, kAfter, 10, 12, std::string(64, 'c')};
}

TEST(WritePlan, Rule) {
  const std::string kMessage =
      "invalid input: invalid mutation write plan fingerprints, target hash or bounded sizes";
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the edits use nothing but
    // their argument and namespace-scope constants.
    void (*edit)(MutationWritePlan&);
    bool pass;
  } cases[] = {
      {"good", [](MutationWritePlan&) {}, true},
      {"upper-case digits",
       [](MutationWritePlan& p) { p.after_fingerprint = "sha256:" + std::string(64, 'B'); }, true},
      {"both sizes at 16 MiB",
       [](MutationWritePlan& p) {
         // The limit is inclusive: 16777216 passes here, and one more is refused in the last case.
         p.before_size = kMaxWriteSize;
         p.after_size = kMaxWriteSize;
       },
       true},
      {"equal fingerprints", [](MutationWritePlan& p) { p.after_fingerprint = p.before_fingerprint; }, false},
      // Another hex case is the same digest, so the plan would not change the file.
      {"equal but for case",
       [](MutationWritePlan& p) { p.after_fingerprint = "sha256:" + std::string(64, 'A'); }, false},
      {"bare before", [](MutationWritePlan& p) { p.before_fingerprint = std::string(64, 'a'); }, false},
      {"prefix in capitals",
       [](MutationWritePlan& p) { p.after_fingerprint = "SHA256:" + std::string(64, 'b'); }, false},
      {"short after", [](MutationWritePlan& p) { p.after_fingerprint.pop_back(); }, false},
      {"prefixed target hash", [](MutationWritePlan& p) { p.target_after_hash = kAfter; }, false},
      {"non-hex target hash", [](MutationWritePlan& p) { p.target_after_hash = std::string(64, 'g'); },
       false},
      {"before size 0", [](MutationWritePlan& p) { p.before_size = 0; }, false},
      {"after size over", [](MutationWritePlan& p) { p.after_size = kMaxWriteSize + 1; }, false},
  };
  for (const auto& c : cases) {
    // A fresh plan for each case keeps one edit from leaking into the next.
    MutationWritePlan p = good_plan();
    c.edit(p);
    auto r = validate_write_plan(p);
    EXPECT_EQ(r.has_value(), c.pass) << c.name;
    // A result that holds a value has no error to read, so the message is checked only on failure.
    if (!r) {
      EXPECT_EQ(r.error().display(), kMessage) << c.name;
    }
  }
}

TEST(WritePlan, JsonForm) {
  // The members stand in layout order without spaces, because the text is also compared byte for
  // byte with what `to_text` writes.
  const std::string text = R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","before_fingerprint":")" + kBefore +
                           R"(","after_fingerprint":")" + kAfter + R"(","before_size":10,"after_size":12,)" +
                           R"("target_after_hash":")" + std::string(64, 'c') + R"("})";
  auto p = codec::read<MutationWritePlan>(j(text));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, good_plan());
  EXPECT_EQ(codec::to_text(*p), text);
  // Only `id` is given, so the error names the next field in layout order.
  EXPECT_EQ(codec::read<MutationWritePlan>(j(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})")).error().display(),
            "missing field `before_fingerprint`");
  // An array is read as fields by position, so the complaint is about its length, 1 instead of 6,
  // and not about its type.
  EXPECT_EQ(codec::read<MutationWritePlan>(j(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAV"])")).error().display(),
            "invalid length 1, expected struct MutationWritePlan with 6 elements");
}

TEST(TargetHash, IgnoresOnlyTopLevelProvenance) {
  // This is the SHA-256 of the two characters {}, so an empty object is hashed and not refused.
  EXPECT_EQ(*target_hash(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  auto a =
      target_hash(j(R"({"id":"x","title":"T","revision":1,"source_ref":{"a":1},"meta":{"revision":1}})"));
  // Differs from the first record in member order, in the top-level `revision` and in having no
  // `source_ref`; none of these may change the hash.
  auto b = target_hash(j(R"({"meta":{"revision":1},"title":"T","id":"x","revision":9})"));
  auto c = target_hash(j(R"({"id":"x","title":"T","meta":{"revision":2}})"));
  auto d = target_hash(j(R"({"id":"y","title":"T","meta":{"revision":1}})"));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);  // nested members of those names stay
  EXPECT_NE(*a, *d);
  // Same as hashing the compact text of the reduced copy.
  Json reduced = j(R"({"id":"x","title":"T","meta":{"revision":1}})");
  // Ties the member-by-member writer to the ordinary serializer, so a misplaced comma or colon
  // would show up as another hash.
  EXPECT_EQ(*a, hash::sha256_hex(json::compact(reduced)));
  for (auto bad : {"[]", "\"x\"", "null", "1"})
    EXPECT_EQ(target_hash(j(bad)).error().display(), "invalid input: mutation target must be an object")
        << bad;
}

}  // namespace
}  // namespace kiv::core::mutation

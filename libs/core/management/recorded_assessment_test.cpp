/*
 * Feeds payloads of right and wrong shapes to the two lookups and checks that a wrong shape gives
 * no match or no observer. Both tests are tables, so a new shape is one more row.
 */
#include "core/management/recorded_assessment.hpp"

#include <gtest/gtest.h>

#include "core/testing/json.hpp"

namespace kiv::core::management {
namespace {

using core::testing::j;

TEST(RecordedAssessment, MatchesOnlyAStringFingerprintEqualToTheContract) {
  // A prefix and 64 hex digits, the shape of a fingerprint. The lookup compares plain text and
  // does not check that shape.
  const std::string kContract = "sha256:" + std::string(64, 'c');
  struct Case {
    std::string payload;
    bool matches;
  } cases[] = {
      {R"({"assessment":{"contract_fingerprint":")" + kContract + R"(","decision":{"mode":"continuous"}}})",
       true},
      {R"({"assessment":{"contract_fingerprint":")" + kContract + R"(X"}})", false},
      // Compared byte for byte: another hex case is another contract.
      {R"({"assessment":{"contract_fingerprint":"sha256:)" + std::string(64, 'C') + R"("}})", false},
      {R"({"assessment":{"contract_fingerprint":7}})", false},
      {R"({"assessment":{"contract_fingerprint":null}})", false},
      {R"({"assessment":{}})", false},
      {R"({"assessment":[")" + kContract + R"("]})", false},
      {R"({"contract_fingerprint":")" + kContract + R"("})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  // The rows after the match break one thing each: an extra character, the letter case, the
  // value's type, the nesting, or the presence of the members. Printing the payload names the
  // failing row.
  for (const Case& c : cases)
    EXPECT_EQ(assessment_matches_contract(j(c.payload), kContract), c.matches) << c.payload;
}

TEST(RecordedAssessment, ObserverOfRecord) {
  const Json recorded = j(R"({"observer":"codex:alice"})");
  const Json numeric = j(R"({"observer":5})");
  const Json none = j(R"({"assessment":{}})");
  const Json not_object = j(R"(["observer"])");
  // `payload` points to the Json values above, which have to outlive the table; a null pointer
  // stands for no recorded event.
  struct Case {
    std::optional<std::string> explicit_observer;
    const Json* payload;
    std::optional<std::string> expected;
  } cases[] = {
      {"claude:bob", &recorded, "claude:bob"},  {"", &recorded, ""},  // an explicit text wins even when empty
      {std::nullopt, &recorded, "codex:alice"}, {std::nullopt, &numeric, std::nullopt},
      {std::nullopt, &none, std::nullopt},      {std::nullopt, &not_object, std::nullopt},
      {std::nullopt, nullptr, std::nullopt},    {"claude:bob", nullptr, "claude:bob"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(observer_of_record(c.explicit_observer, c.payload), c.expected)
        << c.explicit_observer.value_or("<none>") << " / " << (c.payload ? c.payload->dump() : "<no event>");
}

}  // namespace
}  // namespace kiv::core::management

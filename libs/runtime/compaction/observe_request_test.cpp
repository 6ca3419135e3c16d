/*
 * Runs the observation request readers on whole documents: accepted ones in object and array form,
 * refused ones that must give the same error, and one failure whose own detail must survive. The
 * accepted and refused tables are assembled from shared session and observation snippets, so an
 * edit to either snippet reaches both tables.
 */
#include "runtime/compaction/observe_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime::compaction {
namespace {

const std::string kObservation =
    R"({"compaction_id":"c","sequence":1,"observed_at":5,"trigger":"manual","model":"m","source":"s",)"
    R"("measurement_scope":"history_only","measurement_basis":"estimated"})";
// In lower case, whereas the accepted cases expect the upper-case form back: reading has to
// normalize the ULID.
const std::string kSession = R"("01arz3ndektsv4rrffq69g5fav")";
const std::string kMessage =
    "compaction input requires session, expected_revision, observation and optional policy; see "
    "context-continuity.md";

TEST(CompactionRequest, ObjectMembersInAnyOrderAndTheArrayFormRead) {
  struct Case {
    std::string document;
    // The threshold expected after reading. Cases that send no policy expect 50, which the
    // comparison takes from kDefaultThresholdPercent when the request holds none.
    uint8_t policy;
  };
  const Case cases[] = {
      {R"({"session":)" + kSession + R"(,"expected_revision":7,"observation":)" + kObservation + "}", 50},
      {R"({"policy":{"post_compaction_threshold_percent":80},"observation":)" + kObservation +
           R"(,"expected_revision":7,"session":)" + kSession + "}",
       80},
      {" [" + kSession + ",7," + kObservation + "]\n", 50},
      {"[" + kSession + ",7," + kObservation + R"(,{"post_compaction_threshold_percent":30}])", 30},
      // Outside 1..100 is not the reader's to refuse.
      {"[" + kSession + ",7," + kObservation + R"(,{"post_compaction_threshold_percent":0}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto request = compaction_request_from_input(c.document);
    ASSERT_TRUE(request.has_value()) << request.error().display();
    EXPECT_EQ(request->session, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    EXPECT_EQ(request->expected_revision, 7u);
    EXPECT_EQ(request->observation.compaction_id, "c");
    EXPECT_EQ(request->policy.value_or(core::compaction::CompactionPolicy{kDefaultThresholdPercent})
                  .post_compaction_threshold_percent,
              c.policy);
  }
}

TEST(CompactionRequest, EveryRefusalIsTheOneInvalidInput) {
  // Left without its closing brace so that a case can append another member first. Closed as it
  // stands, it would be the first accepted document of the test above.
  const std::string head =
      R"({"session":)" + kSession + R"(,"expected_revision":7,"observation":)" + kObservation;
  // Among the cases are an unknown member, a null policy in both forms, an empty policy, a
  // threshold of 256, a repeated session, a member name in the wrong case, a revision that is
  // negative or a string, a ULID of 25 characters instead of 26, arrays of two and five elements,
  // and text after the document.
  const std::string refused[] = {
      head + R"(,"note":"x"})",
      head + R"(,"policy":null})",
      "[" + kSession + ",7," + kObservation + ",null]",
      head + R"(,"policy":{}})",
      head + R"(,"policy":{"post_compaction_threshold_percent":256}})",
      head + R"(,"session":)" + kSession + "}",
      R"({"Session":)" + kSession + R"(,"expected_revision":7,"observation":)" + kObservation + "}",
      R"({"session":)" + kSession + R"(,"expected_revision":-1,"observation":)" + kObservation + "}",
      R"({"session":)" + kSession + R"(,"expected_revision":"7","observation":)" + kObservation + "}",
      R"({"session":"01ARZ3NDEKTSV4RRFFQ69G5FA","expected_revision":7,"observation":)" + kObservation + "}",
      R"({"session":)" + kSession + R"(,"expected_revision":7})",
      R"({"session":)" + kSession + R"(,"expected_revision":7,"observation":{"compaction_id":"c"}})",
      "[" + kSession + ",7]",
      "[" + kSession + ",7," + kObservation + R"(,{"post_compaction_threshold_percent":30},1])",
      head + "} {}",
      head + "}x",
      "\"text\"",
      "",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& document : refused) {
    SCOPED_TRACE(document.substr(0, 120));
    // The direct reader has to refuse as well, which shows that the refusal comes from the shared
    // reading and not from the command's wrapper.
    EXPECT_FALSE(read_observe_compaction_request(document).has_value());
    auto request = compaction_request_from_input(document);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(request.error().text, kMessage);
  }
}

TEST(CompactionRequest, ReaderDetailNamesTheMember) {
  auto unknown = read_observe_compaction_request(R"({"note":1})");
  ASSERT_FALSE(unknown.has_value());
  // The names are expected in layout order, so reordering the record's fields breaks this test as
  // well as the array form.
  EXPECT_NE(unknown.error().display().find("`session`, `expected_revision`, `observation`, `policy`"),
            std::string::npos)
      << unknown.error().display();
}

}  // namespace
}  // namespace kiv::runtime::compaction

/*
 * Checks the reading of the wait, reply and compaction arguments. A table of texts settles what is
 * accepted and that each refusal carries the same message, then a second test looks at the values
 * filled in for absent members. The compaction observation has a reader of its own, which
 * observe() adapts so that it can share the table with the records.
 */
#include "kiv-mcp/args/wait_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kiv-mcp/args/testing/reading.hpp"
#include "kiv-mcp/args/tool_arguments.hpp"
#include "runtime/compaction/compaction_inputs.hpp"

namespace kiv::mcp::args::wait_reading {
namespace {

using core::Json;
// The compaction inspect and defer tools read the records of the command line.
using InspectCompactionRequest = runtime::compaction::CompactionInspectArgs;
using DeferCompactionRequest = runtime::compaction::CompactionDeferArgs;

using testing::parse;
using testing::reader;

// Drops the value and keeps the outcome, which gives it the signature that reader<T>() returns.
core::Status observe(const Json& v) {
  KIV_TRY(read_observe_arguments(v));
  return {};
}

// A bare member without braces or comma, so that it can be placed in objects of different content.
constexpr std::string_view kSession = R"("session":"01J0000000000000000000SES1")";
// Also a bare member, holding one complete observation. The rows vary what stands around it, not
// its content.
constexpr std::string_view kObservation =
    R"("observation":{"compaction_id":"c1","sequence":1,"observed_at":1,"trigger":"manual","model":"m",)"
    R"("source":"s","measurement_scope":"unknown","measurement_basis":"unknown"})";

struct Case {
  const char* what;
  std::function<core::Status(const Json&)> read;
  std::string arguments;
  bool accepted;
};

// Every refusal is the one schema error, before anything is opened or written.
TEST(WaitArgsTest, ReadsOrRefusesEachShape) {
  const std::string s(kSession);
  // Ends in a comma, so a row must add at least one more member before it closes the object.
  const std::string wait =
      "{" + s + R"(,"expected_revision":1,"question":"q","context_hash":"h","digest":"d",)";
  // Ends without a comma, unlike the text above: a row closes it at once or begins its addition
  // with a comma.
  const std::string observed = "{" + s + R"(,"expected_revision":1,)" + std::string(kObservation);
  // The policy rows separate three things that look alike. Leaving the policy out is accepted,
  // while null and an empty object are refused. A threshold of 80 reads and 256 does not. The
  // identifier rows use short names such as S1 and E1, which are strings but no ULIDs.
  const Case cases[] = {
      {"wait without open loops", reader<Wait>(), wait + R"("next_action":"n"})", true},
      {"wait with open loops", reader<Wait>(), wait + R"("next_action":"n","open_loops":["a"]})", true},
      {"wait without next action", reader<Wait>(), wait + R"("open_loops":[]})", false},
      {"wait with an unknown key", reader<Wait>(), wait + R"("next_action":"n","conversation":"c"})", false},
      {"wait on a session that is no id", reader<Wait>(),
       R"({"session":"S1","expected_revision":1,"question":"q","context_hash":"h","digest":"d","next_action":"n"})",
       false},
      {"reply", reader<Reply>(), R"({"wait":"01J0000000000000000000WAT1","expected_revision":1,"reply":"y"})",
       true},
      {"reply with cancel", reader<Reply>(),
       R"({"wait":"01J0000000000000000000WAT1","expected_revision":1,"reply":"y","cancel":true})", true},
      {"reply with null cancel", reader<Reply>(),
       R"({"wait":"01J0000000000000000000WAT1","expected_revision":1,"reply":"y","cancel":null})", false},
      {"reply without a reply", reader<Reply>(),
       R"({"wait":"01J0000000000000000000WAT1","expected_revision":1})", false},
      {"inspect with only the session", reader<InspectCompactionRequest>(), "{" + s + "}", true},
      {"inspect with a null flag", reader<InspectCompactionRequest>(),
       "{" + s + R"(,"include_observation":null})", false},
      {"defer", reader<DeferCompactionRequest>(),
       "{" + s + R"(,"expected_revision":1,"observation_event_id":"01J0000000000000000000EVT1"})", true},
      {"defer without the observation", reader<DeferCompactionRequest>(),
       "{" + s + R"(,"expected_revision":1})", false},
      {"defer naming no event id", reader<DeferCompactionRequest>(),
       "{" + s + R"(,"expected_revision":1,"observation_event_id":"E1"})", false},
      {"observe without a policy", observe, observed + "}", true},
      {"observe with a policy", observe, observed + R"(,"policy":{"post_compaction_threshold_percent":80}})",
       true},
      {"observe with a null policy", observe, observed + R"(,"policy":null})", false},
      {"observe with an empty policy", observe, observed + R"(,"policy":{}})", false},
      {"observe with a threshold of 256", observe,
       observed + R"(,"policy":{"post_compaction_threshold_percent":256}})", false},
      {"observe without the observation", observe, "{" + s + R"(,"expected_revision":1})", false},
      {"observe with an unknown key", observe, observed + R"(,"extra":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Status read = c.read(parse(c.arguments));
    if (c.accepted) {
      EXPECT_TRUE(read) << read.error().display();
    } else {
      // Stops the test here if a row was wrongly accepted, since there would be no error for the
      // next line to read.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "invalid input: tool arguments do not match the tool schema");
    }
  }
}

// Looks at the values, which the table above throws away.
TEST(WaitArgsTest, DefaultsFillWhatWasLeftOut) {
  auto wait = read_tool_arguments<Wait>(parse(
      R"({"session":"01J0000000000000000000SES1","expected_revision":4,"question":" q","context_hash":"h",)"
      R"("digest":"d","next_action":"n"})"));
  ASSERT_TRUE(wait);
  // The leading space must survive: the reader takes text as given and does not trim it.
  EXPECT_EQ(wait->question, " q");
  EXPECT_TRUE(wait->open_loops.empty());
  auto reply = read_tool_arguments<Reply>(
      parse(R"({"wait":"01J0000000000000000000WAT1","expected_revision":1,"reply":"y"})"));
  ASSERT_TRUE(reply);
  // The flag defaults to false, so a reply is a cancellation only when the caller says so.
  EXPECT_FALSE(reply->cancel);
  // The session is the one member this record needs.
  auto inspect = read_tool_arguments<InspectCompactionRequest>(parse("{" + std::string(kSession) + "}"));
  ASSERT_TRUE(inspect);
  EXPECT_FALSE(inspect->include_observation);
  auto observed = read_observe_arguments(
      parse("{" + std::string(kSession) + R"(,"expected_revision":1,)" + std::string(kObservation) + "}"));
  // Must hold before the result is dereferenced below.
  ASSERT_TRUE(observed);
  // The absence stays visible in the request; the reader does not fill in a threshold itself.
  EXPECT_EQ(observed->policy, std::nullopt);  // the runtime evaluates it at the default threshold
}

}  // namespace
}  // namespace kiv::mcp::args::wait_reading

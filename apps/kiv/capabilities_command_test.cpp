/*
 * Runs the capabilities command at two depths: a command line is parsed into a CapabilitiesInput,
 * or an input goes straight to the handler through negotiate. That helper gives the handler a
 * frame over captured output and returns the status and the printed text together. The refusal
 * cases need both halves, since they compare the whole error report and also require that nothing
 * was printed.
 */
#include "kiv/capabilities_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/error_report.hpp"
#include "kiv/testing/captured_output.hpp"
#include "kiv/testing/command_line.hpp"

namespace kiv::cli {
namespace {

struct Answer {
  core::Status status;
  std::string out;
};

// The project path names a folder that is not there, so a successful answer also shows that
// negotiation does not depend on a project.
Answer negotiate(CapabilitiesInput input, bool json = false) {
  GlobalOptions globals;
  globals.project = "/does/not/exist";
  globals.json = json;
  testing::CapturedOutput out;
  Frame frame{globals, out};
  core::Status status = run_capabilities(frame, input);
  return {std::move(status), out.text()};
}

TEST(Capabilities, RecordTakesTheWholeVersionRangeAndRequiredNamesUnsplit) {
  // 4294967295 is UINT32_MAX, the option's upper bound, so the largest version must parse.
  auto parsed = testing::parse_line({"capabilities", "--protocol-version", "4294967295", "--require",
                                     "source.read", "--require", "a,b", "--require", "source.read"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  auto input = read_args<CapabilitiesInput>(*parsed->subcommand());
  ASSERT_TRUE(input.has_value());
  // The comma does not split "a,b", and the second source.read is kept: parsing neither sorts nor
  // folds duplicates.
  EXPECT_EQ(*input, (CapabilitiesInput{4294967295u, {"source.read", "a,b", "source.read"}}));

  auto bare = testing::parse_line({"capabilities"});
  EXPECT_EQ(read_args<CapabilitiesInput>(*bare->subcommand()), CapabilitiesInput{});
}

TEST(Capabilities, TextAnswerIsTheVersionLineAndOneLinePerCapability) {
  const Answer answer = negotiate({});
  ASSERT_TRUE(answer.status);
  EXPECT_TRUE(
      answer.out.starts_with("kiv 0.5.1 \u2014 host protocol 1\nruntime.matched_snapshot: available\n"));
  EXPECT_TRUE(answer.out.ends_with("completion.user_confirmation: available\n"));
  // 47 is the version line plus the 46 capabilities counted in the JSON test; both numbers change
  // together when a capability is added.
  EXPECT_EQ(std::count(answer.out.begin(), answer.out.end(), '\n'), 47);
}

TEST(Capabilities, JsonAnswerHoldsTheTablesInOrder) {
  // Naming an available capability twice is no ground for refusal.
  const Answer answer = negotiate({.require = {"work.read", "work.read", "source.read"}}, true);
  ASSERT_TRUE(answer.status) << answer.status.error().display();
  const auto json = core::Json::parse(answer.out);
  ASSERT_EQ(json["capabilities"].size(), 46u);
  EXPECT_EQ(json["capabilities"][12]["id"], "work.read");
  EXPECT_EQ(json["database"]["migrate_from_schema_versions"], core::Json::parse("[1,2,3,4,5,6,7]"));
  EXPECT_EQ(json["source_adapters"][2],
            core::Json::parse(R"({"id":"markdown-ledger-v1","lossless_field_write":true,"read":true,)"
                              R"("write_mode":"stable_id_table_or_checklist"})"));
  EXPECT_EQ(adapter_capability_row("custom-v9")["write_mode"], "document_body_only");
}

TEST(Capabilities, RefusalsComeInTheirOrderWithTheirDetails) {
  // 128 characters is the longest name accepted: at that length it is merely unknown, while one
  // more letter makes the input invalid.
  const std::string letters128(128, 'a');
  // 101 copies of one available name still exceed the limit of 100, so entries are counted before
  // duplicates could be folded.
  std::vector<std::string> many(101, "work.read");
  struct Case {
    CapabilitiesInput input;
    std::string report;  // compact error report
  };
  const std::string invalid =
      R"({"code":"InvalidInput","message":"invalid input: require accepts at most 100 capability IDs of 1..128 )"
      R"(ASCII identifier characters"})";
  // The first case is wrong twice, in version 2 and in the malformed "a b", and reports only the
  // version, which fixes that check as the earlier one. In the second, "zz", "aa" come back sorted
  // as "aa", "zz", without the available work.read.
  const Case cases[] = {
      {{.protocol_version = 2, .require = {"a b"}},
       R"({"code":"ProtocolUnsupported","message":"host protocol version 2 is not supported","details":)"
       R"({"requested":2,"runtime_write_performed":false,"source_write_performed":false,"supported":[1]}})"},
      {{.require = {"zz", "aa", "work.read"}},
       R"({"code":"CapabilityUnavailable","message":"required host capabilities are unavailable","details":)"
       R"({"runtime_write_performed":false,"source_write_performed":false,"unknown":["aa","zz"],)"
       R"("unsupported":[]}})"},
      {{.require = many}, invalid},
      {{.require = {""}}, invalid},
      {{.require = {"a b"}}, invalid},
      {{.require = {letters128 + "a"}}, invalid},
      {{.require = {letters128}},
       R"({"code":"CapabilityUnavailable","message":"required host capabilities are unavailable","details":)"
       R"({"runtime_write_performed":false,"source_write_performed":false,"unknown":[")" +
           letters128 + R"("],"unsupported":[]}})"},
  };
  for (const auto& c : cases) {
    const Answer answer = negotiate(c.input, true);
    ASSERT_FALSE(answer.status);
    EXPECT_EQ(core::codec::to_text(core::render_report(answer.status.error())), c.report);
    EXPECT_EQ(answer.out, "");
  }
}

}  // namespace
}  // namespace kiv::cli

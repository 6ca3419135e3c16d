/*
 * Drives serve_stdio end to end over two pipes and checks both how serving ended and what was
 * written. The tests build their input with lines(), pass it to serve() and get back an Outcome,
 * whose output is split into JSON values, one per line. Input that is to get past the handshake
 * must carry an initialize request and then the initialized notification; the first is answered
 * and the second is not, which matters when counting answers. The cases cover the handshake, the
 * line limit, batches, and the bounds on one answer and one message.
 */
#include "kiv-mcp/protocol/stdio_transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json/reader.hpp"
#include "kiv-mcp/protocol/handler.hpp"

namespace kiv::mcp::protocol {
namespace {

// The id 0 and the version are both checked in answers below, so changing either here means
// changing those expectations too.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

struct Outcome {
  StdioEnd end;
  std::string output;
};

// Serves `input` through pipes and collects what was written back.
Outcome serve(const std::string& input) {
  // The server reads in[0] and writes out[1]; the two helper threads hold the opposite ends.
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::string output;
  // Output is drained while the server runs, because a pipe holds a limited amount and a long
  // answer would otherwise block the server. The loop ends when out[1] is closed and read returns
  // 0.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  // Writing needs its own thread too, since inputs of 8 MiB and more do not fit in a pipe. Closing
  // in[1] is what gives the server its end of input. An input that the server stops reading early
  // must be small enough for the pipe to hold, or the writer would never finish.
  std::thread writer([&] {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  });
  McpServer server;
  StdioEnd end = serve_stdio(server, in[0], out[1]);
  // The order matters: in[0] stays open until the writer is done, so its write cannot hit a closed
  // pipe, and out[1] is closed before the reader is joined, because the reader waits for that end
  // of file.
  writer.join();
  ::close(out[1]);
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return {std::move(end), std::move(output)};
}

// Ends every item with a line feed, the last one included; a test that needs an unfinished last
// line appends it to the result.
std::string lines(std::initializer_list<std::string_view> items) {
  std::string text;
  for (auto item : items) (text += item) += '\n';
  return text;
}

TEST(StdioTransport, HandshakeFailuresNameWhatWasMissing) {
  struct Case {
    std::string input;
    std::string description;
  };
  // Blank lines are skipped, so they end like empty input. A ping with an id is answered and the
  // wait goes on until the input closes, while a ping without one is a notification and fails the
  // handshake at once.
  const Case cases[] = {
      {"", "connection closed: initialize request"},
      {"\n  \n", "connection closed: initialize request"},
      {lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}), "expected initialize request"},
      {lines({R"({"jsonrpc":"2.0","method":"ping"})"}), "expected initialize request"},
      {lines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}), "connection closed: initialize request"},
      {lines({kInitialize}), "connection closed: initialized notification"},
      {lines({kInitialize, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"}),
       "expected initialized notification"},
      {lines({kInitialize, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}),
       "connection closed: initialized notification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome o = serve(c.input);
    EXPECT_EQ(o.end.kind, StdioEnd::Kind::InitializationFailed);
    EXPECT_EQ(o.end.description, c.description);
  }
  const Outcome bad_json = serve("{nope\n");
  EXPECT_EQ(bad_json.end.kind, StdioEnd::Kind::InitializationFailed);
  // Just the prefix is compared, as the parser's own message follows it.
  EXPECT_TRUE(bad_json.end.description.starts_with("initialize request is not valid JSON-RPC: "))
      << bad_json.end.description;
}

// The answers written, one JSON value per line; every line must be complete.
std::vector<core::Json> answers(const std::string& output) {
  std::vector<core::Json> out;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    auto parsed = core::json::parse(std::string_view(output).substr(start, end - start));
    // A line that does not parse is reported here and left out, so the caller's count check fails
    // as well.
    EXPECT_TRUE(parsed);
    if (parsed) out.push_back(*parsed);
  }
  // After the loop, start is one past the last line feed, so it equals the size only if no
  // unfinished line remains: "{}\n" gives 3 and 3, but "{}\n{" gives 3 and 4.
  EXPECT_EQ(start, output.size());
  return out;
}

// The id is inserted as JSON text, so a string id must bring its own quotes: 1 yields a number,
// "p" with quotes a string.
core::Json answer_to(std::string_view id_json, std::string_view result) {
  return core::Json::parse(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id_json, result));
}

// The id is null because this answers a line skipped for its length or a batch refused whole,
// neither of which has one id to return.
const core::Json kInvalidRequest =
    core::Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");

// A ping is answered before `initialize`, between its answer and the
// initialized notification, and after it, and the handshake goes on.
TEST(StdioTransport, PingIsAnsweredAtEveryStepOfTheHandshake) {
  const Outcome o = serve(
      lines({R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"q","method":"ping"})",
             kInitialize, R"({"jsonrpc":"2.0","id":"r","method":"ping"})", kInitialized,
             R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}));
  EXPECT_EQ(o.end.kind, StdioEnd::Kind::InputClosed) << o.end.description;
  const std::vector<core::Json> got = answers(o.output);
  // Six lines go in and five answers come out, as the initialized notification gets none.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], answer_to(R"("p")", "{}"));
  EXPECT_EQ(got[1], answer_to(R"("q")", "{}"));
  EXPECT_EQ(got[2]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(got[3], answer_to(R"("r")", "{}"));
  EXPECT_EQ(got[4], answer_to("1", "{}"));
}

// A ping padded with blanks to exactly `size` bytes.
std::string padded_ping(int id, size_t size) {
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id);
  // The blanks go just after the opening brace, where JSON allows them. The size must not be below
  // the ping's own length, or the unsigned subtraction wraps. With id 5 the ping is 40 bytes, so
  // reaching 8388608 takes 8388568 blanks.
  line.insert(1, size - line.size(), ' ');
  return line;
}

// A line over the limit is refused without being held, and the next one is served.
TEST(StdioTransport, OversizedLineIsRefusedAndServingGoesOn) {
  // The limit does not count the line feed that lines() adds.
  const std::string at_limit = padded_ping(5, kMaxStdioLineBytes);
  const std::string over_limit = padded_ping(6, kMaxStdioLineBytes + 1);
  // This text is not JSON either, so getting "Invalid Request" and not a parse error shows that
  // length is checked first.
  const std::string nine_mib(9u << 20, 'x');
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<core::Json> expected;
  };
  // Built with server_info so that the expectation follows the server's own description of itself.
  const core::Json initialized{
      {"jsonrpc", "2.0"}, {"id", 0}, {"result", server_info(McpServer{}, "2024-11-05")}};
  // The first two cases fix the boundary to the byte. The last two show that an oversized line
  // does not fail a handshake still under way, and that one cut off by the end of input is still
  // answered.
  const Case cases[] = {
      {"at the limit",
       lines({kInitialize, kInitialized, at_limit, ping}),
       {initialized, answer_to("5", "{}"), answer_to("7", "{}")}},
      {"one byte over",
       lines({kInitialize, kInitialized, over_limit, ping}),
       {initialized, kInvalidRequest, answer_to("7", "{}")}},
      {"9 MiB",
       lines({kInitialize, kInitialized, nine_mib, ping}),
       {initialized, kInvalidRequest, answer_to("7", "{}")}},
      {"9 MiB before initialize",
       lines({nine_mib, kInitialize, kInitialized, ping}),
       {kInvalidRequest, initialized, answer_to("7", "{}")}},
      {"9 MiB at the end without a line feed",
       lines({kInitialize, kInitialized, ping}) + nine_mib,
       {initialized, answer_to("7", "{}"), kInvalidRequest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = serve(c.input);
    EXPECT_EQ(o.end.kind, StdioEnd::Kind::InputClosed) << o.end.description;
    const std::vector<core::Json> got = answers(o.output);
    // Stops here on a mismatch, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << i;
  }
}

TEST(StdioTransport, AnswersEachRequestOnItsOwnLineUntilInputEnds) {
  const Outcome o = serve(lines({kInitialize, kInitialized, R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
                                 R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", "not json",
                                 R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})"}) +
                          R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // the last line has no line feed
  EXPECT_EQ(o.end.kind, StdioEnd::Kind::InputClosed);
  std::vector<core::Json> answers;
  size_t start = 0;
  for (size_t end; (end = o.output.find('\n', start)) != std::string::npos; start = end + 1) {
    auto parsed = core::json::parse(std::string_view(o.output).substr(start, end - start));
    ASSERT_TRUE(parsed);
    answers.push_back(*parsed);
  }
  EXPECT_EQ(start, o.output.size());
  // Of the seven lines, the two notifications get no answer; the malformed line does.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(answers[0]["result"]["capabilities"], core::Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(answers[1], core::Json::parse(R"({"jsonrpc":"2.0","id":"a","result":{}})"));
  EXPECT_EQ(answers[2]["error"]["code"], -32700);
  EXPECT_EQ(answers[3]["error"]["code"], -32602);  // a call without a tool name
  EXPECT_EQ(answers[3]["id"], 7);
  EXPECT_EQ(answers[4]["id"], 8);
}

// A batch is answered as one line under an agreed version that has batches,
// and refused as one invalid request under a later one.
TEST(StdioTransport, BatchesFollowTheAgreedVersion) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])";
  // Sends a version alone, without capabilities or client information, and the handshake is
  // expected to accept that.
  auto initialize = [](std::string_view version) {
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}"}}}})", version);
  };
  const Outcome old = serve(lines({initialize("2025-03-26"), kInitialized, batch}));
  const std::vector<core::Json> old_answers = answers(old.output);
  ASSERT_EQ(old_answers.size(), 2u);
  // The answers come back as one array, in the order of the requests.
  EXPECT_EQ(old_answers[1], core::Json::array({answer_to("1", "{}"), answer_to("2", "{}")}));
  const Outcome later = serve(lines({initialize("2025-06-18"), kInitialized, batch}));
  const std::vector<core::Json> later_answers = answers(later.output);
  ASSERT_EQ(later_answers.size(), 2u);
  EXPECT_EQ(later_answers[1], kInvalidRequest);
}

// A batch whose answer would pass the bound of one answer is answered within
// it, the requests past the bound refused unrun, and the next line is answered.
TEST(StdioTransport, ABatchAnswerStaysWithinTheBoundOfOneAnswer) {
  std::string batch = "[";
  // Must be high enough for the full answers to pass kMaxAnswerBytes, yet keep the batch line
  // under kMaxStdioLineBytes; at about 50 bytes a request, 4000 take some 200 KB.
  constexpr int kMembers = 4000;  // several KB each
  for (int i = 1; i <= kMembers; ++i)
    batch += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i > 1 ? "," : "", i);
  batch += "]";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
  const Outcome out =
      serve(lines({initialize, kInitialized, batch, R"({"jsonrpc":"2.0","id":"next","method":"ping"})"}));
  EXPECT_EQ(out.end.kind, StdioEnd::Kind::InputClosed);
  // The lines are kept as text because the bound applies to the bytes written.
  std::vector<std::string> written;
  for (size_t at = 0; at < out.output.size();) {
    const size_t end = out.output.find('\n', at);
    written.push_back(out.output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(written.size(), 3u);
  EXPECT_LE(written[1].size(), kMaxAnswerBytes);
  const core::Json answers = *core::json::parse(written[1]);
  // Refused requests still get an entry each, so the count matches the batch even though the later
  // ones did not run.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kMembers));
  EXPECT_TRUE(answers.front().contains("result"));
  EXPECT_NE(answers.back()["error"]["message"].get<std::string>().find("not run:"), std::string::npos);
  EXPECT_EQ(*core::json::parse(written[2]), answer_to("\"next\"", "{}"));
}

// A line that would hold more than a message may is refused before it is
// read, under a version with batches as under one without, with its id, and
// the next line is answered.
TEST(StdioTransport, ALineTooLargeToReadIsRefusedWithItsId) {
  std::string many = R"({"jsonrpc":"2.0","id":"many","method":"ping","params":{"x":[)";
  // The objects take 3 * 700000 - 1 = 2099999 bytes, far below the line limit, so it is the number
  // of values that gets this line refused.
  for (size_t i = 0; i < 700000; ++i) many += i ? ",{}" : "{}";
  many += "]}}";
  for (std::string_view version : {"2025-03-26", "2025-11-25"}) {
    SCOPED_TRACE(version);
    const std::string initialize = fmt::format(
        R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"{}"}}}})", version);
    const Outcome out =
        serve(lines({initialize, kInitialized, many, R"({"jsonrpc":"2.0","id":"next","method":"ping"})"}));
    EXPECT_EQ(out.end.kind, StdioEnd::Kind::InputClosed);
    // The first line answers initialize, the second is the refusal, and what follows is the answer
    // to the ping.
    const size_t first = out.output.find('\n');
    const size_t second = out.output.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    const core::Json refusal = *core::json::parse(out.output.substr(first + 1, second - first - 1));
    EXPECT_EQ(refusal["id"], "many");
    EXPECT_EQ(refusal["error"]["code"], -32600);
    EXPECT_EQ(
        refusal["error"]["message"],
        "the message holds more JSON values than are read at once: they would take more than 40 MiB once "
        "read; send fewer at once");
    EXPECT_EQ(*core::json::parse(out.output.substr(second + 1)), answer_to("\"next\"", "{}"));
  }
}

}  // namespace
}  // namespace kiv::mcp::protocol

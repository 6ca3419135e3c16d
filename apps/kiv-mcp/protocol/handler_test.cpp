#include "kiv-mcp/protocol/handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/json/reader.hpp"
#include "kiv-mcp/domains/exposure_mode.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/program/built_operations.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;

McpServer local_server() {
  McpServer server;
  server.call_limiter = std::make_shared<CallLimiter>();
  server.project = std::make_shared<hub::ServedProject>();
  server.project->root = "/";
  return server;
}

McpServer shared_server() {
  McpServer server = local_server();
  server.project = nullptr;
  server.registry = std::make_shared<hub::Registry>();
  return server;
}

Json meta(std::string_view version, Json capabilities = Json::object()) {
  return Json{{"_meta",
               {{"io.modelcontextprotocol/protocolVersion", version},
                {"io.modelcontextprotocol/clientCapabilities", std::move(capabilities)}}}};
}

// A session opened by `initialize` asking for `version`.
McpSession initialized(const McpServer& server, std::string_view version = "2025-11-25") {
  McpSession session;
  EXPECT_TRUE(handle_request(server, "initialize", Json{{"protocolVersion", version}}, nullptr, &session));
  return session;
}

TEST(RequestHandler, InitializeAgreesOnlyKnownVersionsBeforeTheMetadataRevision) {
  const McpServer server = local_server();
  struct Case {
    Json asked;
    const char* agreed;
  };
  const Case cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"},
                        {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
                        {Json(), "2025-11-25"},       {7, "2025-11-25"}};
  for (const Case& c : cases) {
    McpSession session;
    RpcAnswer answer =
        handle_request(server, "initialize", Json{{"protocolVersion", c.asked}}, nullptr, &session);
    ASSERT_TRUE(answer) << c.asked;
    EXPECT_EQ((*answer)["protocolVersion"], c.agreed) << c.asked;
    EXPECT_EQ((*answer)["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ((*answer)["serverInfo"], Json::parse(R"({"name":"kiv-mcp","version":"0.5.1"})"));
    EXPECT_TRUE((*answer)["instructions"].is_string());
    EXPECT_EQ(answer->size(), 4u);
  }
}

// A host shows its model only the opening of the instructions: each mode's
// opens with what its callers do first, and the stdio server's names none of
// the shared mode's tools and arguments.
TEST(RequestHandler, InstructionsLeadWithWhatTheServersCallersDoFirst) {
  struct Case {
    McpServer server;
    std::string_view opening;
  };
  const Case cases[] = {{local_server(),
                         "KIV is source-first. This stdio server serves one project; calls take no project "
                         "argument. Start with "
                         "kiv_project_status"},
                        {shared_server(),
                         "KIV is source-first. On shared HTTP, discover project keys with kiv_projects_list "
                         "and pass project on "
                         "every project call."}};
  for (const Case& c : cases) {
    for (const auto& [method, params] : {std::pair<const char*, Json>{"initialize", Json::object()},
                                         {"server/discover", meta("2026-07-28")}}) {
      McpSession session;
      RpcAnswer answer = handle_request(c.server, method, params, nullptr, &session);
      ASSERT_TRUE(answer) << method;
      const std::string& text = (*answer)["instructions"].get_ref<const std::string&>();
      EXPECT_TRUE(text.starts_with(c.opening)) << text;
    }
  }
  EXPECT_EQ(server_info(shared_server(), "2025-11-25")["instructions"].get_ref<const std::string&>().size(),
            1002u);
  const std::string stdio = server_info(local_server(), "2025-11-25")["instructions"];
  for (const char* shared_only : {"kiv_projects_list", "kiv_workstream", "HTTP"})
    EXPECT_EQ(stdio.find(shared_only), std::string::npos) << shared_only;
}

TEST(RequestHandler, AnswersOrRefusesEveryOtherKind) {
  unsetenv(domains::kExposureVariable);
  const McpServer server = local_server();
  McpSession session = initialized(server);
  struct Case {
    const char* method;
    const char* result;  // null: refused with the method name
  };
  const Case cases[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"resources/read", nullptr},
      {"prompts/get", nullptr},
      {"logging/setLevel", nullptr},
      {"subscriptions/listen", nullptr},
      {"resources/subscribe", nullptr},
      {"resources/unsubscribe", nullptr},
      {"tasks/get", nullptr},
      {"tasks/update", nullptr},
      {"tasks/cancel", nullptr},
      {"foo/bar", nullptr},
  };
  for (const Case& c : cases) {
    RpcAnswer answer = handle_request(server, c.method, Json::object(), nullptr, &session);
    if (c.result) {
      ASSERT_TRUE(answer) << c.method;
      EXPECT_EQ(*answer, Json::parse(c.result)) << c.method;
    } else {
      ASSERT_FALSE(answer) << c.method;
      EXPECT_EQ(answer.error().code, -32601) << c.method;
      EXPECT_EQ(answer.error().message, c.method);
      EXPECT_FALSE(answer.error().data);
    }
  }
  RpcAnswer listed = handle_request(server, "tools/list", Json::object(), nullptr, &session);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["tools"].size(), 8u);
  EXPECT_EQ(listed->size(), 1u);  // no nextCursor, no resultType
  RpcAnswer cursor = handle_request(server, "tools/list", Json{{"cursor", ""}}, nullptr, &session);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().code, -32602);
  EXPECT_EQ(cursor.error().message, "this tool catalog has no next cursor");

  setenv(domains::kExposureVariable, "flat", 1);
  EXPECT_EQ((*handle_request(server, "tools/list", Json::object(), nullptr, &session))["tools"].size(), 32u);
  unsetenv(domains::kExposureVariable);
}

TEST(RequestHandler, RequestMetadataRules) {
  const McpServer server = local_server();
  McpSession session = initialized(server);

  RpcAnswer discover = handle_request(server, "server/discover", Json::object(), nullptr, &session);
  ASSERT_FALSE(discover);
  EXPECT_EQ(discover.error().code, -32602);
  EXPECT_EQ(
      discover.error().message,
      "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
      "io.modelcontextprotocol/clientCapabilities");
  RpcAnswer malformed =
      handle_request(server, "server/discover", meta("2026-07-28", Json::array()), nullptr, &session);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message,
            "request _meta is missing or has malformed required fields: "
            "io.modelcontextprotocol/clientCapabilities");

  discover = handle_request(server, "server/discover", meta("2026-07-28"), nullptr, &session);
  ASSERT_TRUE(discover);
  EXPECT_EQ((*discover)["supportedVersions"],
            Json::parse(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])"));
  EXPECT_EQ((*discover)["_meta"], Json::parse(R"({"io.modelcontextprotocol/serverInfo":{"name":"kiv-mcp",)"
                                              R"("version":"0.5.1"}})"));
  EXPECT_EQ((*discover)["ttlMs"], 0);
  EXPECT_EQ((*discover)["cacheScope"], "private");
  EXPECT_EQ((*discover)["resultType"], "complete");
  EXPECT_EQ((*discover)["capabilities"], Json::parse(R"({"tools":{}})"));

  // An unknown version is refused before the kind is looked at.
  Json unknown = Json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-01-01"}}}};
  for (const char* method : {"ping", "foo/bar", "tools/list"}) {
    RpcAnswer refused = handle_request(server, method, unknown, nullptr, &session);
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().code, -32022);
    EXPECT_EQ(refused.error().message, "Unsupported protocol version");
    EXPECT_EQ(refused.error().data,
              Json::parse(R"({"requested":"2025-01-01","supported":["2024-11-05","2025-03-26","2025-06-18",)"
                          R"("2025-11-25","2026-07-28"]})"));
  }

  // Before the metadata revision the check does not run; from it on, ping is a metadata request.
  Json older = Json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}}};
  EXPECT_EQ(handle_request(server, "ping", older, nullptr, &session), RpcAnswer(Json::object()));
  RpcAnswer ping = handle_request(server, "ping", meta("2026-07-28"), nullptr, &session);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().code, -32601);
  EXPECT_EQ(ping.error().message, "ping");
  Json bare_new = Json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
  EXPECT_EQ(handle_request(server, "ping", bare_new, nullptr, &session).error().code, -32602);

  // resultType marks the results of metadata requests only.
  RpcAnswer listed = handle_request(server, "resources/list", meta("2026-07-28"), nullptr, &session);
  EXPECT_EQ(*listed, Json::parse(R"({"resources":[],"resultType":"complete"})"));
  listed = handle_request(server, "resources/list", Json::object(), nullptr, &session);
  EXPECT_EQ(*listed, Json::parse(R"({"resources":[]})"));

  // Stateless requests (HTTP) have only their own _meta: no version, no check.
  EXPECT_EQ(handle_request(server, "ping", Json::object(), nullptr, nullptr), RpcAnswer(Json::object()));
  EXPECT_TRUE(handle_request(server, "tools/list", Json::object(), nullptr, nullptr));
}

// After `initialize`, a request without a `_meta` version is judged by the
// version agreed, whatever the client asked for.
TEST(RequestHandler, SessionSpeaksTheAgreedVersion) {
  const McpServer server = local_server();
  for (const char* asked : {"2026-07-28", "2027-01-01", "1999-01-01", "2025-06-18"}) {
    SCOPED_TRACE(asked);
    McpSession session = initialized(server, asked);
    EXPECT_EQ(handle_request(server, "ping", Json::object(), nullptr, &session), RpcAnswer(Json::object()));
    EXPECT_EQ(handle_request(server, "prompts/list", Json::object(), nullptr, &session),
              RpcAnswer(Json::parse(R"({"prompts":[]})")));
  }
}

TEST(RequestHandler, SessionNotYetOpenedAsksForMetadata) {
  const McpServer server = local_server();
  McpSession session;
  EXPECT_EQ(handle_request(server, "ping", Json::object(), nullptr, &session), RpcAnswer(Json::object()));
  EXPECT_EQ(handle_request(server, "tools/list", Json::object(), nullptr, &session).error().code, -32602);
  ASSERT_TRUE(handle_request(server, "prompts/list", meta("2026-07-28"), nullptr, &session));
  EXPECT_TRUE(session.metadata);
  // Every later request of a metadata session must carry the keys, also after an initialize.
  EXPECT_EQ(handle_request(server, "prompts/list", Json::object(), nullptr, &session).error().code, -32602);
  ASSERT_TRUE(
      handle_request(server, "initialize", Json{{"protocolVersion", "2025-11-25"}}, nullptr, &session));
  EXPECT_EQ(handle_request(server, "prompts/list", Json::object(), nullptr, &session).error().code, -32602);
}

TEST(RequestHandler, MessagesGetTheirIdBackAndErrorsTheirData) {
  McpServer server = local_server();
  auto answer = [&](std::string_view text) {
    auto line = handle_message(server, Json::parse(text), nullptr);
    return line ? Json::parse(*line) : Json();
  };
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":"x","method":"foo/bar"})"),
            Json::parse(R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"foo/bar"}})"));
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":)"
                   R"({"io.modelcontextprotocol/protocolVersion":"x"}}})")["error"]["data"]["requested"],
            "x");
  EXPECT_FALSE(handle_message(
      server, Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), nullptr));
}

// Listings are answered from text written once per composition; it must be
// byte for byte what writing the freshly built answer gives.
TEST(RequestHandler, WrittenListingsEqualTheBuiltAnswers) {
  McpServer local = local_server();
  McpServer shared = shared_server();
  for (const char* exposure : {"flat", "grouped"}) {
    setenv(domains::kExposureVariable, exposure, 1);
    for (McpServer* server : {&local, &shared}) {
      for (const Json& params :
           {Json::object(), meta("2026-07-28"), Json{{"cursor", "c"}}, meta("1999-01-01")}) {
        McpSession session = initialized(*server);
        McpSession again = session;
        Json message{{"jsonrpc", "2.0"}, {"id", 41}, {"method", "tools/list"}, {"params", params}};
        const std::optional<std::string> written = handle_message(*server, message, nullptr, &session);
        RpcAnswer built = handle_request(*server, "tools/list", params, nullptr, &again);
        const Json expected = built ? Json{{"jsonrpc", "2.0"}, {"id", 41}, {"result", *built}}
                                    : error_response(41, built.error());
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, core::json::compact(expected)) << exposure << " " << params;
      }
    }
  }
  unsetenv(domains::kExposureVariable);
}

// A batch's answer stays within its bound while it is built, half its room,
// which holds its members' answers and their joining: the requests that fit
// are answered, the one whose answer would not fit and every request after
// it are refused (the later ones unrun), notifications stay unanswered; a
// batch whose refusals alone would not fit is refused whole.
TEST(RequestHandler, BatchAnswersStayWithinTheirBound) {
  McpServer server = shared_server();
  Json batch = Json::array();
  for (int i = 1; i <= 12; ++i) {
    batch.push_back(Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}});
    batch.push_back(Json{{"jsonrpc", "2.0"}, {"method", "notifications/x"}});
  }
  const size_t one = handle_message(server, batch[0], nullptr)->size();
  struct Case {
    size_t max_bytes;
    size_t answered;
  };
  const Case cases[] = {{200 * one, 12}, {10 * one, 4}, {2 * one, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    const std::optional<std::string> text = handle_batch(server, batch, nullptr, nullptr, c.max_bytes);
    ASSERT_TRUE(text);
    EXPECT_LE(2 * text->size(), c.max_bytes);
    const Json answer = *core::json::parse(*text);
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.size(), 12u);
    for (size_t i = 0; i < answer.size(); ++i) {
      EXPECT_EQ(answer[i]["id"], static_cast<int>(i) + 1);
      if (i < c.answered) {
        EXPECT_TRUE(answer[i].contains("result"));
      } else {
        const std::string message = answer[i]["error"]["message"].get<std::string>();
        EXPECT_NE(message.find(i == c.answered ? "send it again on its own" : "not run:"), std::string::npos)
            << message;
      }
    }
  }
  const Json whole = *core::json::parse(*handle_batch(server, batch, nullptr, nullptr, 1000));
  EXPECT_EQ(whole["id"], Json());
  EXPECT_EQ(whole["error"]["code"], kInvalidRequest);
  EXPECT_NE(whole["error"]["message"].get<std::string>().find("send fewer at once"), std::string::npos);
}

std::string list_of(size_t n, std::string_view item) {
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) (text += i ? "," : "") += item;
  return text + "]";
}

// A tool call whose arguments hold one list of `item`s, as many as the 1 MiB
// argument cap admits.
std::string call_at_the_cap(std::string_view item) {
  constexpr size_t kCap = 1048576;
  const size_t frame = std::string_view(R"({"fields":[]})").size();
  const std::string arguments = R"({"fields":)" + list_of((kCap - frame + 1) / (item.size() + 1), item) + "}";
  EXPECT_LE(arguments.size(), kCap);
  EXPECT_GT(arguments.size() + item.size() + 1, kCap);
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"kiv_change_preview","arguments":)" +
         arguments + "}}";
}

// What a text will hold is counted before it is read: a tool call at the
// argument cap is read in the densest shapes its arguments can take, the
// bytes its reading holds asked for first, a refusal of them refusing the
// text; past the bound a text is refused with nothing built, and the refusal
// carries the request's id.
TEST(RequestHandler, MessagesAreBoundedInWhatTheyHoldBeforeTheyAreRead) {
  std::string nested;
  // Within the levels the reader takes, beside the message's own four.
  for (int i = 0; i < 120; ++i) nested += '[';
  for (int i = 0; i < 120; ++i) nested += ']';
  for (std::string_view item : {std::string_view("{}"), std::string_view("[]"), std::string_view(R"("")"),
                                std::string_view(R"("a")"), std::string_view("0"), std::string_view("[{}]"),
                                std::string_view(R"({"":0})"), std::string_view(nested)}) {
    SCOPED_TRACE(item.substr(0, 10));
    const std::string call = call_at_the_cap(item);
    size_t asked = 0;
    auto read = read_message(call, [&](size_t bytes) {
      asked = bytes;
      return true;
    });
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(asked, core::json::parse_held_bytes(call, SIZE_MAX));
    EXPECT_LE(asked, kMaxMessageHeldBytes);
    auto no_room = read_message(call, [](size_t) { return false; });
    ASSERT_FALSE(no_room);
    EXPECT_EQ(no_room.error().kind, ReadRefusal::Kind::NoRoom);
  }

  const std::string past = R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"arguments":)" +
                           list_of(700000, "{}") + "}}";
  bool asked = false;
  auto refused = read_message(past, [&](size_t) { return asked = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadRefusal::Kind::TooLarge);
  EXPECT_FALSE(asked);
  EXPECT_EQ(
      read_refusal_answer(refused.error()),
      R"({"error":{"code":-32600,"message":"the message holds more JSON values than are read at once: )"
      R"(they would take more than 40 MiB once read; send fewer at once"},"id":"big","jsonrpc":"2.0"})");

  auto not_json = read_message("[1,");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, ReadRefusal::Kind::NotJson);
  EXPECT_EQ(read_refusal_answer(not_json.error()),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // Well-formed but nested past the reader's bound: refused as the parser refuses it, with its id.
  const std::string deep = R"({"jsonrpc":"2.0","id":12,"method":"ping","params":{"x":)" +
                           std::string(200, '[') + std::string(200, ']') + "}}";
  auto too_deep = read_message(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, ReadRefusal::Kind::NotJson);
  EXPECT_EQ(read_refusal_answer(too_deep.error()),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":12,"jsonrpc":"2.0"})");
}

// The id of a text not read is the one reading it would give a request, or
// none: found at the top level only, through escapes in strings and keys, the
// last of repeated keys, of the kinds a request's id may be. Faults that
// cannot move a member's bounds (bytes in other strings, numbers out of
// range, text after the object) do not hide it; a broken structure does.
TEST(RequestHandler, RefusedRequestIdIsTheIdReadingWouldGive) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  // Deeper than any reader's bound, of both kinds, with brackets in strings.
  std::string deeper;
  for (int i = 0; i < 200000; ++i) deeper += R"({"]":["{",)";
  deeper += '0';
  for (int i = 0; i < 200000; ++i) deeper += "]}";
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    Json id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7},
      {R"(  { "id" : "a\"b\\c\u00e9" , "method":"ping"}  )", "a\"b\\c\u00e9"},
      {R"({"\u0069d":5})", 5},
      {R"({"method":"x\"id\":9","id":3})", 3},
      {R"({"params":{"id":1}})", Json()},
      {R"({"params":{"id":1},"id":2})", 2},
      {R"({"id":1,"id":2})", 2},
      {R"({"id":1,"id":{"a":1}})", Json()},
      {R"({"id":1,"id":1.5})", Json()},
      {R"({"id":-4})", -4},
      {R"({"id":18446744073709551615})", Json(18446744073709551615ull)},
      {R"({"id":1e30})", Json()},
      {R"({"id":null})", Json()},
      {R"({"id":true})", Json()},
      {R"({"id":[1]})", Json()},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Json()},
      {R"({"id":1,)", Json()},
      {R"({"id":1} x)", 1},
      {R"({"id":1,"params":[1,]})", Json()},
      {R"({"id":"deep","params":)" + deep + "}", "deep"},
      {"", Json()},
      // Bytes another string may not hold, passed over to its closing quote.
      {"{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"ping\",\"params\":{\"x\":\"\xff\xfe\"}}", 13},
      {"{\"id\":14,\"params\":{\"x\":\"\xc0\xaf\"}}", 14},
      {R"({"id":15,"params":{"x":"\ud800"}})", 15},
      {R"({"id":16,"params":{"x":"a)" + nul + R"(b"}})", 16},
      {R"({"method":"a\"}\\","id":17})", 17},
      {R"({"method":"\q","id":18})", 18},
      // Numbers out of range, passed over by their bytes.
      {R"({"jsonrpc":"2.0","id":19,"method":"ping","params":{"x":1e999999}})", 19},
      {R"({"x":-1e999999,"id":20})", 20},
      {R"({"jsonrpc":"2.0","id":21,"method":"ping"} xx)", 21},
      {R"({"id":22}})", 22},
      // The last id still replaces the earlier ones, whatever lies between them.
      {"{\"id\":1,\"method\":\"\xff\",\"id\":23}", 23},
      {"{\"id\":1,\"params\":{\"id\":2,\"x\":\"\xff\"},\"id\":24,\"x\":1e999999}", 24},
      {"{\"id\":1,\"id\":\"\xff\"}", Json()},
      {"{\"id\":\"\xff\",\"id\":25}", 25},
      {R"({"id":1,"id":1e999999})", Json()},
      {R"({"id":1,"id":99999999999999999999})", Json()},
      {R"({"id":1,"id":01})", Json()},
      {R"({"id":1,"id":"\ud800"})", Json()},
      // Keys read as `id` only when they decode to it.
      {R"({"i\u0064":26})", 26},
      {R"({"\u0069\u0064":27})", 27},
      {R"({"id\u0000":1})", Json()},
      {R"({"i\u00":1})", Json()},
      {R"({"i\d":1})", Json()},
      {R"({"id":28,"\u0069\u0064x":1})", 28},
      // Nesting passed over by its brackets alone, however deep.
      {R"({"params":)" + deeper + R"(,"id":"deeper"})", "deeper"},
      {R"({"params":["]",{"}":"[","a":[]},{}],"id":29})", 29},
      // A broken structure: no id.
      {R"({"id":30,"method":"abc)", Json()},
      {R"({"id":30,"method":"abc\"})", Json()},
      {R"({"id":30,"params":[1,2])", Json()},
      {R"({"id":30,"params":[[1])", Json()},
      {R"({"id":30,"params":)" + std::string(100000, '['), Json()},
      {R"({"id" 30})", Json()},
      {R"({"method" "x","id":30})", Json()},
      {R"({"method":"x" "id":30})", Json()},
      {R"({"id":30 "method":"x"})", Json()},
      {R"({"id":30,})", Json()},
      {R"({id:30})", Json()},
      {R"({"id":30,)" + nul + R"("method":"x"})", Json()},
      {R"({"params":[1},"id":30})", Json()},
      {R"({"params":{"a" 1},"id":30})", Json()},
      {R"({"params":{"a":1:2},"id":30})", Json()},
      {R"({"params":[1,,2],"id":30})", Json()},
      {R"({"params":[,1],"id":30})", Json()},
      {R"({"params":nul,"id":30})", Json()},
      {R"({"params":x,"id":30})", Json()},
      {"[{\"id\":30,\"method\":\"\xff\"}]", Json()},
      {R"("id")", Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const Json id = refused_request_id(c.text);
    EXPECT_TRUE(core::json::json_equal(id, c.id)) << core::json::compact(id);
  }
}

// Operations whose every call runs here, counted, and answers with a large
// detail beside its short members, as a write that shows what it wrote does.
struct CountedRuns {
  int runs = 0;

  std::shared_ptr<const hub::ToolOperations> operations() {
    auto ops = std::make_shared<hub::ToolOperations>(program::built_tool_operations());
    // The test project has no store: it is not organised in workstreams.
    ops->services.project_uses_workstreams = [](const hub::Path&) -> core::Result<bool> { return false; };
    const hub::RoutedRun run = [this](const hub::Path&, const tools::CalledTool&, Json, std::string_view,
                                      hub::Identified) -> core::Result<hub::ToolResult> {
      ++runs;
      return hub::ToolResult::of_object(
          Json{{"project_revision", 9}, {"written", {{"id", "e1"}}}, {"detail", std::string(6000, 'd')}});
    };
    for (hub::RoutedModule* module : {&ops->routes.session, &ops->routes.waiting, &ops->routes.compaction,
                                      &ops->routes.project, &ops->routes.change, &ops->routes.receipt})
      *module = hub::RoutedModule{run};
    return ops;
  }
};

// A call that may write and ran is never answered as not run when its answer
// does not fit: it keeps its outcome in a short answer (the whole result's
// isError and short members, and what was left out), in a batch as on its
// own; the requests after it in a batch are not run. A read that does not
// fit is refused, to be sent again.
TEST(RequestHandler, ACallThatRanKeepsItsOutcomeWhenItsAnswerDoesNotFit) {
  CountedRuns counted;
  McpServer server = local_server();
  server.operations = counted.operations();
  const Json append{
      {"jsonrpc", "2.0"},
      {"id", 2},
      {"method", "tools/call"},
      {"params",
       {{"name", "kiv_event_append"},
        {"arguments", {{"expected_revision", 8}, {"event_type", "note.added"}, {"summary", "s"}}}}}};
  const Json listing{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  const Json ping{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}};
  const size_t listed = handle_message(server, listing, nullptr)->size();
  const size_t whole = handle_message(server, append, nullptr)->size();
  ASSERT_EQ(counted.runs, 1);
  ASSERT_GT(whole, kShortAnswerBytes + 1000);

  auto expect_short = [&](const Json& answer, size_t bound) {
    EXPECT_EQ(answer["id"], 2);
    const Json& result = answer["result"];
    EXPECT_EQ(result["isError"], false);
    const Json& kept = result["structuredContent"];
    EXPECT_EQ(kept["project_revision"], 9);
    EXPECT_EQ(kept["written"], Json({{"id", "e1"}}));
    EXPECT_FALSE(kept.contains("detail"));
    EXPECT_EQ(kept["answer_omitted"]["answer_bytes"], whole);
    EXPECT_EQ(kept["answer_omitted"]["bound_bytes"], bound);
    EXPECT_EQ(result["content"][0]["text"], core::json::compact(kept));
  };

  // The listing fits and the call runs, but its whole answer does not (a batch's answer takes half its room).
  const size_t bound = listed + 2 * kShortAnswerBytes;
  const std::optional<std::string> text =
      handle_batch(server, Json::array({listing, append, ping}), nullptr, nullptr, 2 * bound);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), bound);
  EXPECT_EQ(counted.runs, 2);
  const Json answers = *core::json::parse(*text);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].contains("result"));
  expect_short(answers[1], bound);
  EXPECT_NE(answers[2]["error"]["message"].get<std::string>().find("not run:"), std::string::npos);

  // With no room left for the call's short answer after the listing, the call is not run.
  const Json later = *core::json::parse(*handle_batch(server, Json::array({listing, append}), nullptr,
                                                      nullptr, 2 * (listed + kShortAnswerBytes)));
  EXPECT_EQ(counted.runs, 2);
  EXPECT_NE(later[0]["error"]["message"].get<std::string>().find("send it again on its own"),
            std::string::npos);
  EXPECT_NE(later[1]["error"]["message"].get<std::string>().find("not run:"), std::string::npos);

  // On its own.
  const std::optional<std::string> alone =
      bounded_message(server, append, nullptr, nullptr, 2 * kShortAnswerBytes);
  EXPECT_EQ(counted.runs, 3);
  expect_short(*core::json::parse(*alone), 2 * kShortAnswerBytes);
  const Json read = *core::json::parse(*bounded_message(server, listing, nullptr, nullptr, listed - 1));
  EXPECT_EQ(read["error"]["code"], kInternalError);
}

}  // namespace
}  // namespace kiv::mcp::protocol

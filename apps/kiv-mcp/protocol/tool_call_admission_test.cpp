#include "kiv-mcp/protocol/tool_call_admission.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv-mcp/domains/exposure_mode.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/program/built_operations.hpp"

namespace kiv::mcp::protocol {
namespace {

using core::Json;
using namespace std::chrono_literals;

// The operation seam: records what reached it, and holds every call while closed.
struct FakeSeam {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int inside = 0;
  std::vector<std::pair<std::string, Json>> calls;

  std::shared_ptr<const hub::ToolOperations> operations() {
    auto ops = std::make_shared<hub::ToolOperations>(program::built_tool_operations());
    // The test project has no store: it is not organised in workstreams.
    ops->services.project_uses_workstreams = [](const hub::Path&) -> core::Result<bool> { return false; };
    const hub::RoutedRun run = [this](const hub::Path&, const tools::CalledTool& tool, Json arguments,
                                      std::string_view, hub::Identified) -> core::Result<hub::ToolResult> {
      std::unique_lock held(mutex);
      calls.emplace_back(std::string(tool.name), arguments);
      ++inside;
      changed.notify_all();
      changed.wait(held, [this] { return open; });
      --inside;
      changed.notify_all();
      return hub::ToolResult::of_object(Json{{"ran", std::string(tool.name)}});
    };
    // Every module runs the seam, and has no rows: it runs any arguments.
    for (hub::RoutedModule* module : {&ops->routes.session, &ops->routes.waiting, &ops->routes.compaction,
                                      &ops->routes.project, &ops->routes.change, &ops->routes.receipt})
      *module = hub::RoutedModule{run};
    return ops;
  }
  void close() {
    std::lock_guard held(mutex);
    open = false;
  }
  void release() {
    std::lock_guard held(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_inside(int n) {
    std::unique_lock held(mutex);
    return changed.wait_for(held, 10s, [&] { return inside == n; });
  }
};

std::shared_ptr<hub::ServedProject> project_at(std::optional<std::string> identity = std::nullopt) {
  auto project = std::make_shared<hub::ServedProject>();
  project->root = "/";
  project->identity = std::move(identity);
  return project;
}

McpServer local_server(FakeSeam& seam) {
  McpServer server;
  server.call_limiter = std::make_shared<CallLimiter>();
  server.project = project_at();
  server.operations = seam.operations();
  return server;
}

// Shared mode: projects "p" (read grant) and "w" (write grant) for the client "agent".
McpServer shared_server(FakeSeam& seam) {
  auto registry = std::make_shared<hub::Registry>();
  registry->call_limiter = std::make_shared<CallLimiter>();
  registry->projects.emplace("p", project_at());
  registry->projects.emplace("w", project_at());
  McpServer server;
  server.call_limiter = registry->call_limiter;
  server.registry = registry;
  server.operations = seam.operations();
  return server;
}

const hub::Principal kAgent{.id = "agent", .read = {"p", "w"}, .write = {"w"}, .workstreams = {}};

// Every admitted call has given its place back.
void expect_nothing_held(const McpServer& server) {
  const CallLimiter::Counts counts = server.call_limiter->counts();
  EXPECT_EQ(counts.ready, 0u);
  EXPECT_EQ(counts.behind, 0u);
  EXPECT_EQ(counts.running, 0u);
}

void expect_rpc_error(const RpcAnswer& answer, int code, std::string_view message) {
  ASSERT_FALSE(answer) << core::json::compact(*answer);
  EXPECT_EQ(answer.error().code, code);
  EXPECT_EQ(answer.error().message, message);
  EXPECT_FALSE(answer.error().data);
}

void expect_error_result(const RpcAnswer& answer, std::string_view report) {
  ASSERT_TRUE(answer) << answer.error().message;
  const Json expected = Json::parse(report);
  EXPECT_EQ((*answer)["isError"], true);
  EXPECT_EQ((*answer)["structuredContent"], expected);
  EXPECT_EQ((*answer)["content"],
            Json::array({Json{{"type", "text"}, {"text", core::json::compact(expected)}}}));
}

// The operations with identified writes going to the seam as well, with no receipt kept.
std::shared_ptr<hub::ToolOperations> writes_to_the_seam(const hub::ToolOperations& seam_operations) {
  auto ops = std::make_shared<hub::ToolOperations>(seam_operations);
  ops->services.replay_or_reject = [](const hub::Path&, std::string_view, std::string_view,
                                      std::string_view) -> core::Result<std::optional<hub::ToolResult>> {
    return std::nullopt;
  };
  ops->services.resolve_conversation_binding = [](const hub::Path&, const tools::CalledTool&, Json&,
                                                  std::optional<std::string_view>) -> core::Status {
    return {};
  };
  ops->services.run_identified_write =
      [](const hub::Path&, std::string_view, std::string_view, const tools::CalledTool&, std::string_view,
         Json arguments, const hub::IdentifiedRun& run) { return run(nullptr, std::move(arguments)); };
  return ops;
}

class ToolCallAdmission : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv(domains::kExposureVariable); }
  FakeSeam seam;
};

TEST_F(ToolCallAdmission, OperationFailuresAnswerErrorResults) {
  McpServer server = local_server(seam);
  // The operations as built, on a project with no store.
  server.operations = std::make_shared<const hub::ToolOperations>(program::built_tool_operations());
  const Json status{{"request_id", "r"}, {"kind", "create"}};
  constexpr const char* kNoStore =
      R"({"code":"NotFound","message":"not found: KIV database; initialize this project first"})";
  expect_error_result(call_tool(server, "kiv_change_status", status, nullptr), kNoStore);
  expect_error_result(call_tool(server, "kiv_change",
                                Json{{"child_tool", "kiv_change_status"}, {"arguments", status}}, nullptr),
                      kNoStore);
}

// A server wired without operations runs nothing, and takes no permit for it;
// unknown names are still refused first.
TEST_F(ToolCallAdmission, AServerWithoutOperationsRefusesEveryToolAsNotBuilt) {
  McpServer server = local_server(seam);
  server.operations = nullptr;
  for (const char* tool : {"kiv_project_status", "kiv_session_start"}) {
    RpcAnswer answer = call_tool(server, tool, Json::object(), nullptr);
    ASSERT_TRUE(answer) << tool;
    EXPECT_EQ((*answer)["isError"], true) << tool;
    EXPECT_EQ((*answer)["structuredContent"]["code"], "Unsupported") << answer->dump();
  }
  EXPECT_FALSE(call_tool(server, "kiv_unknown", Json::object(), nullptr));
  expect_nothing_held(server);
  EXPECT_TRUE(seam.calls.empty());
}

TEST_F(ToolCallAdmission, NamesAndDomainCallsAreCheckedBeforeAnythingRuns) {
  McpServer server = local_server(seam);
  struct Case {
    const char* name;
    const char* arguments;
    int code;
    const char* message;
  };
  constexpr const char* kBoth = "provide both child_tool and arguments, or neither for discovery";
  const Case cases[] = {
      {"kiv_nope", "{}", -32601, "unknown KIV tool"},
      {"KIV_WORK_GET", "{}", -32601, "unknown KIV tool"},
      {"kiv_workstream", "{}", -32601, "unknown KIV tool"},  // shared mode only
      {"kiv_work", R"({"child_tool":"kiv_search","arguments":{}})", -32602,
       "child_tool is not a member of this domain"},
      {"kiv_work", R"({"child_tool":"kiv_work_graph"})", -32602, kBoth},
      {"kiv_work", R"({"arguments":{}})", -32602, kBoth},
      {"kiv_work", R"({"child_tool":"kiv_work_graph","arguments":[]})", -32602, kBoth},
      {"kiv_work", R"({"project":"p"})", -32602, kBoth},  // local mode leaves project in place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    expect_rpc_error(call_tool(server, c.name, Json::parse(c.arguments), nullptr), c.code, c.message);
  }
  EXPECT_TRUE(seam.calls.empty());

  // A child_tool that is not a string counts as absent: discovery.
  RpcAnswer manifest = call_tool(server, "kiv_evidence", Json{{"child_tool", 3}}, nullptr);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["structuredContent"]["child_total"], 2);
  EXPECT_EQ((*manifest)["isError"], false);
  EXPECT_EQ((*manifest)["content"][0]["text"], core::json::compact((*manifest)["structuredContent"]));
}

TEST_F(ToolCallAdmission, DomainCallsRunTheirChildWithTheChildArguments) {
  McpServer server = local_server(seam);
  RpcAnswer ran = call_tool(
      server, "kiv_work",
      Json{
          {"child_tool", "kiv_work_graph"}, {"arguments", {{"limit", 3}}}, {"extra", true}, {"project", "p"}},
      nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["structuredContent"], Json::parse(R"({"ran":"kiv_work_graph"})"));
  // A child name is callable directly in grouped exposure, a domain name in flat exposure.
  ASSERT_TRUE(call_tool(server, "kiv_work_get", Json{{"work", "W-1"}}, nullptr));
  setenv(domains::kExposureVariable, "flat", 1);
  RpcAnswer manifest = call_tool(server, "kiv_query", Json::object(), nullptr);
  unsetenv(domains::kExposureVariable);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["structuredContent"]["mode"], "manifest");
  ASSERT_EQ(seam.calls.size(), 2u);
  EXPECT_EQ(seam.calls[0], (std::pair<std::string, Json>("kiv_work_graph", Json{{"limit", 3}})));
  EXPECT_EQ(seam.calls[1].first, "kiv_work_get");
}

TEST_F(ToolCallAdmission, SharedModeAsksForClientProjectAndGrant) {
  McpServer server = shared_server(seam);
  expect_rpc_error(call_tool(server, "kiv_work_get", Json{{"project", "p"}}, nullptr), -32602,
                   "authenticated client required");
  expect_rpc_error(call_tool(server, "kiv_projects_list", Json::object(), nullptr), -32602,
                   "authenticated client required");
  expect_rpc_error(call_tool(server, "kiv_projects_list", Json{{"x", 1}}, &kAgent), -32602,
                   "project catalog takes no arguments");
  RpcAnswer projects = call_tool(server, "kiv_projects_list", Json::object(), &kAgent);
  ASSERT_TRUE(projects);
  EXPECT_EQ((*projects)["structuredContent"]["projects"],
            Json::parse(R"([{"access":"read","key":"p","project_id":null},)"
                        R"({"access":"write","key":"w","project_id":null}])"));

  for (const Json& arguments : {Json::object(), Json{{"project", 1}}})
    expect_error_result(
        call_tool(server, "kiv_work_get", arguments, &kAgent),
        R"({"code":"InvalidInput","message":"invalid input: shared MCP calls require an explicit )"
        R"(project key"})");
  expect_error_result(call_tool(server, "kiv_work_transition", Json{{"project", "p"}}, &kAgent),
                      R"({"code":"RuleViolation","message":"rule violation: project access denied"})");
  expect_error_result(call_tool(server, "kiv_work_get", Json{{"project", "nope"}}, &kAgent),
                      R"({"code":"RuleViolation","message":"rule violation: project access denied"})");
  EXPECT_TRUE(seam.calls.empty());

  ASSERT_TRUE(call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-1"}}, &kAgent));
  ASSERT_EQ(seam.calls.size(), 1u);
  EXPECT_EQ(seam.calls[0].second, Json::parse(R"({"work":"W-1"})"));  // the key never reaches the operation

  // The domain call's key replaces the child's own, and is the one authorized.
  ASSERT_TRUE(call_tool(server, "kiv_query",
                        Json{{"project", "p"},
                             {"child_tool", "kiv_work_get"},
                             {"arguments", {{"project", "none"}, {"work", "W-1"}}}},
                        &kAgent));
  EXPECT_EQ(seam.calls.size(), 2u);
}

TEST_F(ToolCallAdmission, SharedDiscoveryChecksTheKeyOnlyWhenGiven) {
  McpServer server = shared_server(seam);
  RpcAnswer manifest = call_tool(server, "kiv_query", Json{{"project", "p"}}, &kAgent);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["structuredContent"]["usage"],
            "Call this domain again with project, child_tool, and arguments.");
  expect_rpc_error(call_tool(server, "kiv_query", Json{{"project", "nope"}}, &kAgent), -32603,
                   R"({"code":"RuleViolation","message":"rule violation: project access denied"})");
  expect_rpc_error(call_tool(server, "kiv_query", Json{{"project", "p"}}, nullptr), -32602,
                   "authenticated client required");
  EXPECT_TRUE(call_tool(server, "kiv_query", Json::object(), nullptr));
}

// The limits of the tests below: four runners, three for one client.
constexpr hub::FairQueue::Limits kSmall{.ready = 64, .behind = 256, .runners = 4, .runners_per_client = 3};

TEST_F(ToolCallAdmission, SixtyFiveConcurrentCallsFindTheServiceBusy) {
  McpServer server = shared_server(seam);
  server.call_limiter = std::make_shared<CallLimiter>(kSmall);
  seam.close();
  std::vector<std::thread> callers;
  std::vector<RpcAnswer> answers(kMaxConcurrentToolCalls);
  for (size_t i = 0; i < kMaxConcurrentToolCalls; ++i)
    callers.emplace_back([&, i] {
      answers[i] = call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-1"}}, &kAgent);
    });
  // Three run, the others wait for a runner; none is refused.
  ASSERT_TRUE(seam.wait_inside(3));
  for (int tries = 0; server.call_limiter->counts().ready < kMaxConcurrentToolCalls && tries < 1000; ++tries)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.call_limiter->counts().ready, kMaxConcurrentToolCalls);
  EXPECT_EQ(server.call_limiter->counts().running, 3u);

  expect_rpc_error(call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-1"}}, &kAgent),
                   -32603, "MCP service busy; retry after inspecting any prior write receipt");
  // What takes no place still answers; refusals still come first.
  EXPECT_TRUE(call_tool(server, "kiv_projects_list", Json::object(), &kAgent));
  EXPECT_TRUE(call_tool(server, "kiv_query", Json{{"project", "p"}}, &kAgent));
  expect_rpc_error(call_tool(server, "kiv_nope", Json::object(), &kAgent), -32601, "unknown KIV tool");

  seam.release();
  for (std::thread& t : callers) t.join();
  for (const RpcAnswer& answer : answers) EXPECT_TRUE(answer && (*answer)["isError"] == false);
  expect_nothing_held(server);
}

// With every place taken by one client, another client's call is admitted at
// once: the newest of the first client's calls that have not yet run gives
// way, answered busy; that client's earlier calls keep their order. The other
// client's call then runs on the runner a client may not take.
TEST_F(ToolCallAdmission, AClientHoldingEveryPlaceGivesWayToAnother) {
  McpServer server = shared_server(seam);
  server.call_limiter = std::make_shared<CallLimiter>(kSmall);
  const hub::Principal other{.id = "other", .read = {"p"}, .write = {}, .workstreams = {}};
  seam.close();
  std::vector<std::thread> callers;
  std::vector<RpcAnswer> answers(kMaxConcurrentToolCalls);
  for (size_t i = 0; i < kMaxConcurrentToolCalls; ++i) {
    callers.emplace_back([&, i] {
      answers[i] = call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-1"}}, &kAgent);
    });
    // One at a time, so that the arrival order is known.
    for (int tries = 0; server.call_limiter->counts().ready <= i && tries < 1000; ++tries)
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seam.wait_inside(3));
  RpcAnswer theirs;
  std::thread them([&] {
    theirs = call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-2"}}, &other);
  });
  ASSERT_TRUE(seam.wait_inside(4));
  {
    std::lock_guard held(seam.mutex);
    EXPECT_EQ(seam.calls.back().second["work"], "W-2");
  }
  callers.back().join();
  expect_rpc_error(answers.back(), -32603,
                   "MCP service busy; retry after inspecting any prior write receipt");
  seam.release();
  them.join();
  for (std::thread& t : callers)
    if (t.joinable()) t.join();
  EXPECT_TRUE(theirs && (*theirs)["isError"] == false);
  for (size_t i = 0; i + 1 < answers.size(); ++i)
    EXPECT_TRUE(answers[i] && (*answers[i])["isError"] == false);
  expect_nothing_held(server);
}

// Calls of one project take turns: reads run together, a write alone, and a
// write that is next keeps the reads that came after it waiting. A call
// waiting for its turn holds no runner: another project's call still runs.
TEST_F(ToolCallAdmission, CallsOfOneProjectTakeTurnsWithoutHoldingARunner) {
  McpServer server = shared_server(seam);
  server.call_limiter = std::make_shared<CallLimiter>(kSmall);
  server.operations = writes_to_the_seam(*server.operations);
  const hub::Principal writer{.id = "writer", .read = {"p", "w"}, .write = {"w"}, .workstreams = {}};
  const hub::Principal reader{.id = "reader", .read = {"p", "w"}, .write = {}, .workstreams = {}};
  seam.close();
  std::vector<std::thread> callers;
  std::mutex order_mutex;
  std::vector<std::string> finished;
  auto call = [&](const hub::Principal& who, const char* tool, Json arguments) {
    callers.emplace_back([&, tool, arguments = std::move(arguments)] {
      RpcAnswer answer = call_tool(server, tool, arguments, &who);
      EXPECT_TRUE(answer && (*answer)["isError"] == false)
          << (answer ? answer->dump() : answer.error().message);
      std::lock_guard held(order_mutex);
      finished.push_back(tool);
    });
  };
  call(reader, "kiv_work_get", Json{{"project", "w"}, {"work", "W-1"}});
  ASSERT_TRUE(seam.wait_inside(1));
  call(writer, "kiv_event_append",
       Json{{"project", "w"},
            {"request_id", "r"},
            {"event_type", "note.x"},
            {"summary", "s"},
            {"expected_revision", 0}});
  auto admitted_behind = [&](size_t n) {
    for (int tries = 0; server.call_limiter->counts().behind < n && tries < 1000; ++tries)
      std::this_thread::sleep_for(1ms);
  };
  admitted_behind(1);
  call(reader, "kiv_work_get", Json{{"project", "w"}, {"work", "W-2"}});
  admitted_behind(2);
  // The write waits for the first read, the second read for the write; neither holds a runner.
  EXPECT_EQ(server.call_limiter->counts().running, 1u);
  EXPECT_EQ(server.call_limiter->counts().behind, 2u);
  call(writer, "kiv_work_get", Json{{"project", "p"}, {"work", "W-3"}});
  ASSERT_TRUE(seam.wait_inside(2));
  {
    std::lock_guard held(seam.mutex);
    EXPECT_EQ(seam.calls.back().second["work"], "W-3");
  }
  seam.release();
  for (std::thread& t : callers) t.join();
  expect_nothing_held(server);
  std::vector<std::string> dispatched;
  for (const auto& [tool, arguments] : seam.calls)
    dispatched.push_back(tool + ":" + arguments.value("work", ""));
  const std::vector<std::string> in_turn{"kiv_work_get:W-1", "kiv_work_get:W-3",
                                         "kiv_event_append:", "kiv_work_get:W-2"};
  EXPECT_EQ(dispatched, in_turn);
}

// An identified write whose expected revision its project has passed is
// refused at admission, taking no place; one that the server saw become
// stale while it waited gives its turn back when it comes and is refused
// without running, and the read behind it runs next.
TEST_F(ToolCallAdmission, AStaleWriteTakesNoWriteTurn) {
  McpServer server = shared_server(seam);
  server.call_limiter = std::make_shared<CallLimiter>(kSmall);
  hub::ServedProject& written_project = *server.registry->projects.at("w");
  auto ops = writes_to_the_seam(*server.operations);
  std::atomic<uint64_t> revision{5};
  std::atomic<int> looked{0};
  ops->services.stale_write_refusal = [&](const hub::Path&, const std::optional<std::string>&,
                                          std::string_view, std::string_view, const tools::CalledTool&,
                                          uint64_t expected) -> core::Result<std::optional<core::Error>> {
    ++looked;
    if (expected == revision) return std::optional<core::Error>{};
    return std::optional<core::Error>(core::Error::revision_conflict(expected, revision));
  };
  server.operations = ops;
  const hub::Principal writer{.id = "writer", .read = {"w"}, .write = {"w"}, .workstreams = {}};
  auto append = [](uint64_t expected) {
    return Json{{"project", "w"},
                {"request_id", "r"},
                {"event_type", "note.x"},
                {"summary", "s"},
                {"expected_revision", expected}};
  };
  auto conflict = [](const RpcAnswer& answer) {
    return answer && (*answer)["isError"] == true &&
           (*answer)["structuredContent"]["code"] == "RevisionConflict";
  };

  EXPECT_TRUE(conflict(call_tool(server, "kiv_event_append", append(3), &writer)));
  EXPECT_EQ(looked, 1);
  expect_nothing_held(server);

  seam.close();
  std::vector<std::thread> callers;
  RpcAnswer written;
  callers.emplace_back([&] {
    EXPECT_TRUE(call_tool(server, "kiv_work_get", Json{{"project", "w"}, {"work", "A"}}, &kAgent));
  });
  ASSERT_TRUE(seam.wait_inside(1));
  callers.emplace_back([&] { written = call_tool(server, "kiv_event_append", append(5), &writer); });
  for (int tries = 0; server.call_limiter->counts().behind < 1 && tries < 1000; ++tries)
    std::this_thread::sleep_for(1ms);
  revision = 6;  // another write landed meanwhile, and the server saw it
  written_project.revision_seen = 6;
  callers.emplace_back([&] {
    EXPECT_TRUE(call_tool(server, "kiv_work_get", Json{{"project", "w"}, {"work", "B"}}, &kAgent));
  });
  for (int tries = 0; server.call_limiter->counts().behind < 2 && tries < 1000; ++tries)
    std::this_thread::sleep_for(1ms);
  seam.release();
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(conflict(written));
  EXPECT_EQ(looked, 3);
  expect_nothing_held(server);
  std::vector<std::string> dispatched;
  for (const auto& [tool, arguments] : seam.calls)
    dispatched.push_back(tool + ":" + arguments.value("work", ""));
  EXPECT_EQ(dispatched, (std::vector<std::string>{"kiv_work_get:A", "kiv_work_get:B"}));

  // Where the server saw more than the store holds, the store decides: the write runs.
  written_project.revision_seen = 7;
  RpcAnswer current = call_tool(server, "kiv_event_append", append(6), &writer);
  EXPECT_TRUE(current && (*current)["isError"] == false)
      << (current ? current->dump() : current.error().message);
  EXPECT_EQ(looked, 5);
  EXPECT_EQ(seam.calls.back().first, "kiv_event_append");
  expect_nothing_held(server);
}

TEST_F(ToolCallAdmission, AnAbandonedCallKeepsItsPlaceUntilItsOperationEnds) {
  McpServer server = local_server(seam);
  seam.close();
  {
    Admission admitted = admit_tool_call(server, "kiv_work_get", Json{{"work", "W-1"}}, nullptr);
    ASSERT_TRUE(std::holds_alternative<std::future<RpcAnswer>>(admitted));
    ASSERT_TRUE(seam.wait_inside(1));
  }  // nobody waits any longer
  EXPECT_EQ(server.call_limiter->counts().ready, 1u);
  EXPECT_EQ(server.call_limiter->counts().running, 1u);
  seam.release();
  for (int tries = 0; server.call_limiter->counts().ready > 0 && tries < 1000; ++tries)
    std::this_thread::sleep_for(10ms);
  expect_nothing_held(server);
}

// A call outside its tool's published schema is refused before it takes a permit or reaches its operation,
// the child of a domain call by the child's schema, a shared call once its project is authorized: a bound
// its tool words in its rule's words, a value its record cannot read in the schema error's.
TEST_F(ToolCallAdmission, ArgumentsOutsideTheSchemaAreRefusedBeforeAnythingRuns) {
  constexpr const char* kSchema = "invalid input: tool arguments do not match the tool schema";
  struct Case {
    bool shared;
    const char* name;
    const char* arguments;
    const char* member;
    const char* expected;
    const char* message = kSchema;
  };
  const Case cases[] = {
      {false, "kiv_work_graph", R"({"limit":0})", "/limit", "at least 1",
       "invalid input: graph limit must be 1..1000 and roots at most 100"},
      {false, "kiv_work", R"({"child_tool":"kiv_work_graph","arguments":{"limit":"3"}})", "/limit",
       "an integer"},
      {false, "kiv_session_get", R"({"session":null,"conversation":null})", "/session",
       "a member named `session` or `conversation` that is not null"},
      {true, "kiv_event_append",
       R"({"project":"w","request_id":"r","event_type":"note.x","summary":"","expected_revision":0})",
       "/summary", "a string of at least 1 character",
       "invalid input: event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes"},
      {true, "kiv_query",
       R"({"project":"p","child_tool":"kiv_work_get","arguments":{"work":"W-1","source_sha":7}})",
       "/source_sha", "a string or null"},
      // A claim whose expiry would pass the signed 64-bit time the clock can reach, before its receipt, in
      // the claim's own words: past the signed range, a TTL of its own overflows.
      {true, "kiv_session_claim",
       R"({"project":"w","request_id":"r","session":"01J00000000000000000000000","action":"acquire",)"
       R"("ttl_ms":9223362813482738954,"expected_revision":0})",
       "/ttl_ms", "at most 9223362813482738953", "invalid input: claim expiration overflow"},
      {true, "kiv_session_claim",
       R"({"project":"w","request_id":"r","session":"01J00000000000000000000000","action":"acquire",)"
       R"("ttl_ms":9223372036854775808,"expected_revision":0})",
       "/ttl_ms", "at most 9223362813482738953", "invalid input: claim TTL overflow"},
      {true, "kiv_query",
       R"({"project":"p","child_tool":"kiv_work_get","arguments":{"work":"W-1","source_sha":"abc"}})",
       "/source_sha", "a full source hash of 40 or 64 hexadecimal digits",
       "invalid input: source_sha must be a full source hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
    McpServer server = c.shared ? shared_server(seam) : local_server(seam);
    const RpcAnswer answer =
        call_tool(server, c.name, Json::parse(c.arguments), c.shared ? &kAgent : nullptr);
    ASSERT_TRUE(answer) << answer.error().message;
    const Json& report = (*answer)["structuredContent"];
    EXPECT_EQ(report["message"], c.message);
    EXPECT_EQ(report["details"]["member"], c.member);
    EXPECT_EQ(report["details"]["expected"], c.expected);
    expect_nothing_held(server);
  }
  // The secret screen still comes first: a refusal never echoes a secret it holds.
  const RpcAnswer secret = call_tool(
      local_server(seam), "kiv_event_append",
      Json{
          {"event_type", "ghp_abcdefghijklmnopqrstuvwxyz0123 x"}, {"summary", "s"}, {"expected_revision", 0}},
      nullptr);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["structuredContent"]["code"], "RuleViolation");
  EXPECT_EQ((*secret).dump().find("ghp_"), std::string::npos);
  EXPECT_TRUE(seam.calls.empty());
  // Access is decided first: a client without a grant learns nothing more of its call.
  expect_error_result(call_tool(shared_server(seam), "kiv_work_get", Json{{"project", "nope"}}, &kAgent),
                      R"({"code":"RuleViolation","message":"rule violation: project access denied"})");
}

TEST_F(ToolCallAdmission, AJobEndingAbnormallyIsAWorkerFailureAndFreesItsPermit) {
  McpServer server = shared_server(seam);
  auto registry = std::make_shared<hub::Registry>(*server.registry);
  registry->projects["p"] = project_at("01J0000000000000000000PRJ1");
  server.registry = registry;
  auto ops = std::make_shared<hub::ToolOperations>(*server.operations);
  ops->services.read_project_id = [](const std::filesystem::path&) -> core::Result<std::string> {
    throw std::runtime_error("store vanished");
  };
  server.operations = ops;
  expect_rpc_error(call_tool(server, "kiv_work_get", Json{{"project", "p"}, {"work", "W-1"}}, &kAgent),
                   -32603, "MCP domain worker failed: store vanished");
  expect_nothing_held(server);
}

TEST(MetadataProtocolVersion, ComparesBytesThenLength) {
  EXPECT_FALSE(is_metadata_protocol_version(std::nullopt));
  EXPECT_FALSE(is_metadata_protocol_version("2025-11-25"));
  EXPECT_FALSE(is_metadata_protocol_version("2026-07-2"));
  EXPECT_TRUE(is_metadata_protocol_version("2026-07-28"));
  EXPECT_TRUE(is_metadata_protocol_version("2026-07-28x"));
  EXPECT_TRUE(is_metadata_protocol_version("2027-01-01"));
}

}  // namespace
}  // namespace kiv::mcp::protocol

#include "kiv-mcp/hub/executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/session/mcp_records.hpp"
#include "kiv-mcp/hub/tool_routing.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::mcp::hub {
namespace {

using core::ErrorKind;
using core::Json;
using namespace std::chrono_literals;

constexpr std::string_view kProjectId = "01J0000000000000000000000A";
constexpr std::string_view kSecret = "postgres://u:p@h/db";

// Records what reached the operations; every operation answers {"ok": true}.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;  // "<seam> <tool> <client>"
  std::optional<std::optional<std::string>> binding_client;
  Json last_arguments;
  std::vector<std::string> fingerprints;  // as the replay check, then the receipts, were given them

  void note(std::string line, const Json& arguments) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
    last_arguments = arguments;
  }
};

// Every route's module, to replace its run or its rows.
std::vector<RoutedModule*> every_module(RoutedOperations& routes) {
  return {&routes.session, &routes.waiting, &routes.compaction,
          &routes.project, &routes.change,  &routes.receipt};
}

// Every module runs `run`, and has no rows: the fakes run any arguments.
void run_every_tool_with(ToolOperations& ops, const RoutedRun& run) {
  for (RoutedModule* module : every_module(ops.routes)) *module = RoutedModule{run};
}

ToolOperations fake_operations(Recorder& rec) {
  ToolOperations ops = program::built_tool_operations();
  run_every_tool_with(ops, [&rec](const Path&, const tools::CalledTool& tool, Json args,
                                  std::string_view client, Identified) {
    rec.note(fmt::format("dispatch {} {}", tool.name, client), args);
    return core::Result<ToolResult>(ToolResult::of_object(Json{{"ok", true}}));
  });
  ops.routes.run_workstream_tool = [&rec](const Path&, const std::string&, const core::workstream::ReadGrant*,
                                          Json args) {
    rec.note("workstream", args);
    return core::Result<ToolResult>(ToolResult::of_object(Json{{"ok", true}}));
  };
  ExecutorServices& services = ops.services;
  services.read_project_id = [](const Path&) -> core::Result<std::string> { return std::string(kProjectId); };
  // The test projects have no store: none is organised in workstreams.
  services.project_uses_workstreams = [](const Path&) -> core::Result<bool> { return false; };
  services.run_identified_write = [&rec](const Path&, std::string_view client, std::string_view request_id,
                                         const tools::CalledTool& tool, std::string_view fingerprint,
                                         Json args, const IdentifiedRun&) {
    rec.note(fmt::format("identified {} {} {}", tool.name, client, request_id), args);
    rec.fingerprints.emplace_back(fingerprint);
    return core::Result<ToolResult>(ToolResult::of_object(Json{{"ok", true}}));
  };
  // No request has a receipt yet.
  services.replay_or_reject = [&rec](
                                  const Path&, std::string_view, std::string_view,
                                  std::string_view fingerprint) -> core::Result<std::optional<ToolResult>> {
    rec.fingerprints.emplace_back(fingerprint);
    return std::optional<ToolResult>{};
  };
  // A conversation names its session, as the binding makes it.
  services.resolve_conversation_binding = [&rec](const Path&, const tools::CalledTool&, Json& args,
                                                 std::optional<std::string_view> client) -> core::Status {
    std::lock_guard lock(rec.mutex);
    rec.binding_client = client ? std::optional<std::string>(std::string(*client)) : std::nullopt;
    if (args.is_object() && args.contains("conversation")) {
      args.erase("conversation");
      args["session"] = "01J0000000000000000000SES1";
    }
    return {};
  };
  return ops;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-mcp-executor-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    ops_ = fake_operations(rec_);
    project_.root = std::filesystem::canonical(dir_.path());
    shared_project_.root = project_.root;
    shared_project_.identity = std::string(kProjectId);
    principal_.id = "agent-a";
    principal_.read = {"p"};
    principal_.write = {"p"};
  }

  core::Result<ToolResult> stdio_call(std::string_view tool, Json args) {
    return run_locked_tool_call(project_, tool, std::move(args), nullptr, ops_);
  }
  core::Result<ToolResult> shared_call(std::string_view tool, Json args) {
    return run_locked_tool_call(shared_project_, tool, std::move(args), &principal_, ops_);
  }

  platform::PrivateTempDir dir_;
  Recorder rec_;
  ToolOperations ops_;
  ServedProject project_;
  ServedProject shared_project_;
  Principal principal_;
};

void expect_error(const core::Result<ToolResult>& result, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(result) << "expected: " << text;
  EXPECT_EQ(result.error().kind, kind) << result.error().display();
  EXPECT_EQ(result.error().text, text);
}

// {"text":"aaa…"} whose compact JSON is exactly `size` bytes, optionally ending in a secret.
Json arguments_of_size(size_t size, bool with_secret) {
  const size_t overhead = std::string_view(R"({"text":""})").size();
  std::string text(size - overhead, 'a');
  if (with_secret) text.replace(text.size() - kSecret.size(), kSecret.size(), kSecret);
  Json args{{"text", text}};
  EXPECT_EQ(core::json::compact_size(args), size);
  return args;
}

TEST_F(ExecutorTest, ArgumentCapComesBeforeScreeningForEveryTool) {
  struct Case {
    std::string_view tool;
    bool shared;
  };
  for (const Case c : {Case{"kiv_search", false}, Case{"kiv_workstream", true}}) {
    SCOPED_TRACE(c.tool);
    auto call = [&](Json args) {
      return c.shared ? shared_call(c.tool, std::move(args)) : stdio_call(c.tool, std::move(args));
    };
    EXPECT_TRUE(call(arguments_of_size(kMaxToolArgumentBytes, false)));
    // One byte more is refused for its size even though it also holds a secret.
    expect_error(call(arguments_of_size(kMaxToolArgumentBytes + 1, true)), ErrorKind::InvalidInput,
                 "tool arguments exceed 1 MiB");
    // Within the cap the secret is found.
    auto screened = call(arguments_of_size(1024, true));
    ASSERT_FALSE(screened);
    EXPECT_EQ(screened.error().kind, ErrorKind::RuleViolation);
  }
  EXPECT_EQ(rec_.calls.size(), 2u);
}

// The one screen of a call runs before any tool reads its arguments: a credential is refused as such, also
// in arguments the tool's record would refuse, and no tool sees it.
TEST_F(ExecutorTest, TheOneScreenRefusesACredentialBeforeAnyToolReadsIt) {
  const std::pair<std::string_view, Json> cases[] = {
      {"kiv_session_reply", Json{{"wait", "01J0000000000000000000WAT1"},
                                 {"expected_revision", 1},
                                 {"reply", "ghp_a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8"}}},
      {"kiv_operation_get", Json{{"request_id", 7}, {"note", "ghp_abcdefghijklmnopqrstuvwxyz0123"}}},
  };
  for (const auto& [tool, arguments] : cases) {
    SCOPED_TRACE(tool);
    auto refused = stdio_call(tool, arguments);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::RuleViolation);
    EXPECT_TRUE(refused.error().display().ends_with("; category=credential")) << refused.error().display();
  }
  EXPECT_TRUE(rec_.calls.empty());
}

// An identified write reads and checks its arguments before its started
// receipt compares the expected revision: a stale call with wrong arguments
// learns of the arguments first, as it does without a request id.
TEST_F(ExecutorTest, IdentifiedWriteChecksItsArgumentsBeforeTheRevision) {
  // The modules' own rows read the arguments.
  RoutedOperations built = program::built_routed_operations();
  std::vector<RoutedModule*> modules = every_module(ops_.routes);
  std::vector<RoutedModule*> rows = every_module(built);
  for (size_t i = 0; i < modules.size(); ++i) modules[i]->row = rows[i]->row;
  ops_.services.ensure_not_waiting = [](const Path&, const std::string&, std::string_view) -> core::Status {
    return {};
  };
  ops_.services.run_identified_write = [this](const Path&, std::string_view, std::string_view,
                                              const tools::CalledTool& tool, std::string_view, Json args,
                                              const IdentifiedRun&) -> core::Result<ToolResult> {
    rec_.note(fmt::format("identified {}", tool.name), args);
    return core::fail(core::Error::revision_conflict(0, 4));
  };
  const Json transition{
      {"work", "W-1"},          {"action", "complete"}, {"session", "01J00000000000000000000000"},
      {"expected_revision", 0}, {"reason", "done"},     {"next_action", "more"},
      {"request_id", "r1"}};
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"kiv_work_transition", transition,
       "invalid input: complete uses only reason and completion bindings, not progress fields"},
      {"kiv_event_append",
       Json{{"expected_revision", 0}, {"event_type", "note.added"}, {"summary", 7}, {"request_id", "r2"}},
       "invalid input: tool arguments do not match the tool schema"},
      {"kiv_event_append",
       Json{{"expected_revision", 0}, {"event_type", "note.added"}, {"summary", "s"}, {"request_id", "r3"}},
       "revision conflict: expected 0, actual 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto result = shared_call(c.tool, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"identified kiv_event_append"});
}

TEST_F(ExecutorTest, RequestIdRules) {
  struct Case {
    std::string_view tool;
    bool shared;
    Json args;
    std::string_view error;  // empty: runs
    std::string_view reached = {};
  };
  const Case cases[] = {
      {"kiv_work_manage", false, Json::object(), "", "dispatch kiv_work_manage stdio"},
      {"kiv_work_manage", true, Json::object(),
       "shared writes require a stable request_id for outcome recovery"},
      {"kiv_work_manage", true, Json{{"request_id", "r1"}}, "", "identified kiv_work_manage agent-a r1"},
      {"kiv_work_manage", false, Json{{"request_id", "r2"}}, "", "identified kiv_work_manage stdio r2"},
      {"kiv_search", false, Json{{"request_id", "r"}}, "read tools do not take request_id"},
      {"kiv_search", true, Json{{"request_id", "r"}}, "read tools do not take request_id"},
      {"kiv_search", true, Json::object(), "", "dispatch kiv_search agent-a"},
      {"kiv_work_manage", false, Json{{"request_id", 7}}, "request_id must be a string"},
      {"kiv_search", false, Json{{"request_id", nullptr}}, "request_id must be a string"},
      // A summary transition only needs the key; its type is checked afterwards.
      {"kiv_work_transition", false, Json{{"request_id", 7}, {"response_view", "summary"}},
       "request_id must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump() + " on " + std::string(c.tool));
    rec_.calls.clear();
    auto result = c.shared ? shared_call(c.tool, c.args) : stdio_call(c.tool, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_EQ(rec_.calls.size(), 1u);
      EXPECT_EQ(rec_.calls[0], c.reached);
      EXPECT_FALSE(rec_.last_arguments.contains("request_id"));
    } else {
      expect_error(result, ErrorKind::InvalidInput, c.error);
      EXPECT_TRUE(rec_.calls.empty());
    }
  }
}

// An identified write is fingerprinted once, as the caller gave it: the replay check and the receipts get
// the same text, also when the binding has made its conversation its session, so that a retry finds the
// receipt of its first call.
TEST_F(ExecutorTest, OneFingerprintOfTheArgumentsAsGiven) {
  const Json given{{"conversation", "c1"}, {"expected_revision", 3}, {"summary", "s"}};
  Json call = given;
  call["request_id"] = "r1";
  ASSERT_TRUE(stdio_call("kiv_event_append", call));
  EXPECT_EQ(rec_.last_arguments,
            (Json{{"session", "01J0000000000000000000SES1"}, {"expected_revision", 3}, {"summary", "s"}}));
  EXPECT_EQ(rec_.fingerprints,
            std::vector<std::string>(2, core::session::argument_fingerprint("kiv_event_append", given)));
}

TEST_F(ExecutorTest, ResponseViewRules) {
  constexpr std::string_view kBadView =
      "response_view requires full/summary on a work tool, or action on kiv_work_prepare";
  struct Case {
    std::string_view tool;
    Json view;
    std::string_view error;
  };
  const Case cases[] = {
      {"kiv_work_transition", "full", ""},
      {"kiv_work_prepare", "full", ""},
      {"kiv_work_prepare", "action", ""},
      {"kiv_work_transition", "action", kBadView},
      {"kiv_search", "summary", kBadView},
      {"kiv_search", "full", kBadView},
      {"kiv_work_prepare", nullptr, kBadView},
      {"kiv_work_prepare", "Action", kBadView},
      {"kiv_work_transition", "summary",
       "summary transitions require request_id so the full receipt remains queryable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.dump() + " on " + std::string(c.tool));
    rec_.calls.clear();
    auto result = stdio_call(c.tool, Json{{"response_view", c.view}, {"x", 1}});
    if (!c.error.empty()) {
      expect_error(result, ErrorKind::InvalidInput, c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(rec_.calls.size(), 1u);
    // Only the action view reaches the operation, which reads it.
    const bool action = c.view == "action";
    EXPECT_EQ(rec_.last_arguments.contains("response_view"), action);
    if (action) {
      EXPECT_EQ(rec_.last_arguments["response_view"], "action");
    }
    EXPECT_EQ(result->structured_content, (Json{{"ok", true}}));
  }
}

TEST_F(ExecutorTest, SummaryTransitionPointsAtTheRecordedReceipt) {
  ops_.services.run_identified_write = [](const Path&, std::string_view, std::string_view,
                                          const tools::CalledTool&, std::string_view, Json,
                                          const IdentifiedRun&) {
    return core::Result<ToolResult>(ToolResult::of_object(
        Json{{"ok", true},
             {"write_outcome", "applied"},
             {"proposal", {{"status", "applied"}, {"patch", {{"work_action", "complete"}}}}}}));
  };
  auto result = stdio_call("kiv_work_transition",
                           Json{{"response_view", "summary"}, {"request_id", "req-1"}, {"work", "w"}});
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(result->structured_content);
  const Json& shaped = *result->structured_content;
  EXPECT_FALSE(shaped["proposal"].contains("patch"));
  EXPECT_EQ(shaped["transition"], "complete");
  const Json expected{{"version", 1},
                      {"view", "summary"},
                      {"omitted_fields", {"proposal.patch"}},
                      {"full_result",
                       {{"tool", "kiv_operation_get"},
                        {"arguments", {{"request_id", "req-1"}}},
                        {"basis", "same client and project; recorded full result"}}}};
  EXPECT_EQ(shaped["response_view"], expected);
  EXPECT_EQ(result->content[0]["text"], core::json::compact(shaped));
}

TEST_F(ExecutorTest, StdioBindsWithoutClientAndDispatchesAsStdio) {
  ASSERT_TRUE(stdio_call("kiv_session_start", Json::object()));
  ASSERT_TRUE(rec_.binding_client.has_value());
  EXPECT_FALSE(rec_.binding_client->has_value());
  EXPECT_EQ(rec_.calls.back(), "dispatch kiv_session_start stdio");

  ASSERT_TRUE(shared_call("kiv_session_start", Json{{"request_id", "r"}}));
  EXPECT_EQ(*rec_.binding_client, std::optional<std::string>("agent-a"));
}

TEST_F(ExecutorTest, SharedWorkstreamGrantAllowsOnlyTheWorkstreamTool) {
  principal_.workstreams[std::string(kProjectId)] =
      core::workstream::ReadGrant{std::string(kProjectId), "agent-a", {}};
  auto refused = shared_call("kiv_search", Json::object());
  expect_error(refused, ErrorKind::Unsupported,
               "shared workstream operations require kiv_workstream; inspect its capabilities; this legacy "
               "operation was not executed");
  EXPECT_TRUE(shared_call("kiv_workstream", Json{{"request_id", 5}}));
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"workstream"});
}

TEST_F(ExecutorTest, SessionGuardRefusesANonUlidSession) {
  expect_error(stdio_call("kiv_work_transition", Json{{"session", "not-a-ulid"}}), ErrorKind::InvalidInput,
               "invalid session");
  std::string waited;
  ops_.services.ensure_not_waiting = [&](const Path&, const std::string& project_id,
                                         std::string_view session) {
    waited = project_id + " " + std::string(session);
    return core::Status{};
  };
  ASSERT_TRUE(stdio_call("kiv_session_resume", Json{{"session", "01J0000000000000000000000B"}}));
  EXPECT_EQ(waited, std::string(kProjectId) + " 01J0000000000000000000000B");
}

// Two reads are inside at once; a write starts only after both have left.
TEST_F(ExecutorTest, ReadsShareTheLockAndAWriteWaitsForThem) {
  std::mutex m;
  std::condition_variable cv;
  int reads_inside = 0;
  bool release_reads = false;
  std::atomic<bool> write_ran{false};
  std::atomic<int> reads_inside_when_write_ran{-1};
  run_every_tool_with(ops_,
                      [&](const Path&, const tools::CalledTool& tool, Json, std::string_view, Identified) {
                        std::unique_lock lock(m);
                        if (tool.read_only()) {
                          ++reads_inside;
                          cv.notify_all();
                          cv.wait(lock, [&] { return release_reads; });
                          --reads_inside;
                        } else {
                          reads_inside_when_write_ran = reads_inside;
                          write_ran = true;
                        }
                        return core::Result<ToolResult>(ToolResult::of_object(Json::object()));
                      });
  std::thread r1([&] { EXPECT_TRUE(stdio_call("kiv_search", Json::object())); });
  std::thread r2([&] { EXPECT_TRUE(stdio_call("kiv_work_get", Json::object())); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return reads_inside == 2; })) << "the two reads did not overlap";
  }
  std::thread w([&] { EXPECT_TRUE(stdio_call("kiv_work_manage", Json::object())); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(write_ran.load());
  {
    std::lock_guard lock(m);
    release_reads = true;
  }
  cv.notify_all();
  r1.join();
  r2.join();
  w.join();
  EXPECT_TRUE(write_ran.load());
  EXPECT_EQ(reads_inside_when_write_ran.load(), 0);
}

TEST_F(ExecutorTest, AnAbnormalWritePoisonsTheLockForEveryLaterCall) {
  run_every_tool_with(ops_,
                      [&](const Path&, const tools::CalledTool& tool, Json, std::string_view,
                          Identified) -> core::Result<ToolResult> {
                        if (tool.name == "kiv_search") throw std::runtime_error("read broke");
                        throw std::runtime_error("write broke");
                      });
  // A read that ends abnormally leaves the lock usable.
  ASSERT_FALSE(stdio_call("kiv_search", Json::object()));
  expect_error(stdio_call("kiv_work_manage", Json::object()), ErrorKind::Storage,
               "tool call ended abnormally: write broke");
  constexpr std::string_view kPoisoned = "MCP project operation lock is poisoned; restart the server";
  expect_error(stdio_call("kiv_search", Json::object()), ErrorKind::Storage, kPoisoned);
  expect_error(stdio_call("kiv_work_manage", Json::object()), ErrorKind::Storage, kPoisoned);
  // Another project is not affected.
  ops_.routes = program::built_routed_operations();
  expect_error(shared_call("kiv_session_get", Json::object()), ErrorKind::InvalidInput,
               "tool arguments do not match the tool schema");
}

TEST_F(ExecutorTest, RegisteredProjectIsCheckedAgainBeforeEveryCall) {
  ops_.services.read_project_id = [](const Path&) -> core::Result<std::string> {
    return std::string("01J0000000000000000000000Z");
  };
  expect_error(
      shared_call("kiv_search", Json::object()), ErrorKind::RuleViolation,
      fmt::format("registered project identity changed: the registry names project {} at {}, but its "
                  "store holds project 01J0000000000000000000000Z; if that store is the project's now "
                  "(its .kiv/ was initialised again), set project_id = \"01J0000000000000000000000Z\" "
                  "for it in the registry and restart kiv-mcp, else put back the store of project {}",
                  kProjectId, shared_project_.root.string(), kProjectId));
  // The stdio project has no identity to check.
  EXPECT_TRUE(stdio_call("kiv_search", Json::object()));

  // The root replaced by a link to another folder.
  const auto real = dir_.path() / "real";
  const auto other = dir_.path() / "other";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory(other);
  auto served = check_project_root(real, std::string(kProjectId), ops_.services.read_project_id);
  ASSERT_FALSE(served);  // the fake store holds another id
  ops_.services.read_project_id = fake_operations(rec_).services.read_project_id;
  served = check_project_root(real, std::string(kProjectId), ops_.services.read_project_id);
  ASSERT_TRUE(served) << served.error().display();
  std::filesystem::remove(real);
  std::filesystem::create_directory_symlink(other, real);
  auto moved = run_locked_tool_call(**served, "kiv_search", Json::object(), &principal_, ops_);
  expect_error(moved, ErrorKind::RuleViolation, "registered project root changed");
}

TEST(ToolRouting, SourceShaAndReadClass) {
  const std::string hex40(40, 'A');
  EXPECT_TRUE(check_source_sha(std::nullopt));
  EXPECT_TRUE(check_source_sha(hex40));
  EXPECT_TRUE(check_source_sha(std::string(64, 'f')));
  for (const std::string& bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"}) {
    auto refused = check_source_sha(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text, "source_sha must be a full source hash");
  }
  EXPECT_TRUE(tools::CalledTool("kiv_workstream").read_only());
  EXPECT_TRUE(tools::CalledTool("kiv_projects_list").read_only());
  EXPECT_FALSE(tools::CalledTool("kiv_work_manage").read_only());
  EXPECT_FALSE(tools::CalledTool("KIV_SEARCH").read_only());
}

}  // namespace
}  // namespace kiv::mcp::hub

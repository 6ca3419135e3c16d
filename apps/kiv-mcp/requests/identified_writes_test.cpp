#include "kiv-mcp/requests/identified_writes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/codec/record.hpp"
#include "core/error_details.hpp"
#include "core/error_report.hpp"
#include "core/session/mcp_records.hpp"
#include "kiv-mcp/requests/testing/receipts.hpp"
#include "store/mcp/operation_runs.hpp"

namespace kiv::mcp::requests {
namespace {

using core::Json;
using hub::ToolResult;

using testing::kReceiptProject;

// The tool is a fake that records what it was given.
class IdentifiedWriteTest : public testing::ReceiptStoreTest {
 protected:
  std::string status(const std::string& request_id) { return ReceiptStoreTest::status("c", request_id); }
  Json args(uint64_t expected) { return Json{{"expected_revision", expected}, {"summary", "s"}}; }
  core::Result<std::optional<ToolResult>> replay(std::string_view client, const std::string& request_id,
                                                 const Json& arguments) {
    return replay_or_reject(root_, client, request_id,
                            core::session::argument_fingerprint("kiv_event_append", arguments));
  }
  // An identified write whose tool answers `answer`.
  core::Result<ToolResult> write(const std::string& request_id, Json arguments,
                                 std::function<core::Result<ToolResult>()> answer) {
    const std::string fingerprint = core::session::argument_fingerprint("kiv_event_append", arguments);
    return run_identified_write(root_, "c", request_id, "kiv_event_append", fingerprint, std::move(arguments),
                                [&](store::events::McpOperationContext context, Json given) {
                                  seen_context_ = std::move(context);
                                  seen_arguments_ = std::move(given);
                                  return answer();
                                });
  }

  store::events::McpOperationContext seen_context_;
  Json seen_arguments_;
};

// The tool runs at the started revision with the operation as its context;
// what it answered is recorded as an identified write always writes.
TEST_F(IdentifiedWriteTest, RecordsWhatTheToolAnsweredAndReplaysIt) {
  const uint64_t e = revision();
  auto ran = write("r1", args(e), [] {
    return ToolResult::of_object(Json{{"ok", true}, {"read_only", true}, {"project_revision", 99}});
  });
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_FALSE(ran->is_error);
  EXPECT_EQ(seen_arguments_["expected_revision"], e + 1);
  EXPECT_EQ(seen_context_.project_id, kReceiptProject);
  const Json& value = *ran->structured_content;
  EXPECT_EQ(seen_context_.operation_id, value["operation"]["id"]);
  EXPECT_EQ(value["read_only"], false);
  EXPECT_EQ(value["domain_read_only"], true);
  EXPECT_EQ(value["domain_project_revision"], 99);
  EXPECT_EQ(value["project_revision"], e + 2);
  EXPECT_EQ(value["receipt_project_revision"], e + 2);
  EXPECT_EQ(status("r1"), "finished");

  Json reordered = Json::parse(R"({"summary":"s"})");
  reordered["expected_revision"] = e;
  auto replayed = replay("c", "r1", reordered);
  ASSERT_TRUE(replayed && *replayed);
  EXPECT_EQ((**replayed).structured_content->at("operation")["replayed"], true);
  EXPECT_EQ((**replayed).structured_content->at("domain_read_only"), true);
  auto other = replay("c", "r1", args(e + 1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "source fingerprint conflict: request_id was already used with different arguments");
  auto fresh = replay("d", "r1", args(e));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  EXPECT_EQ(revision(), e + 2);
}

// The run holds its share of the request lock from before its started receipt
// to its final one, so no recovery anywhere takes it for a run that is over.
TEST_F(IdentifiedWriteTest, HoldsTheRequestLockWhileItRuns) {
  const std::filesystem::path database = root_ / ".kiv" / "state.db";
  bool seen_idle = true;
  auto ran = write("r1", args(revision()), [&] {
    auto claimed = store::mcp::claim_idle_operation_runs(database);
    seen_idle = !claimed || claimed->has_value();
    return ToolResult::of_object(Json{{"ok", true}});
  });
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_FALSE(seen_idle);
  auto after = store::mcp::claim_idle_operation_runs(database);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_TRUE(after->has_value());
}

// A refusal of the tool, and an answer without structured content, are outcomes like any other.
TEST_F(IdentifiedWriteTest, RecordsRefusalsAndPlainContent) {
  auto refused = write("r1", args(revision()), []() -> core::Result<ToolResult> {
    return core::fail(core::Error::not_found("work"));
  });
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ((*refused->structured_content)["code"], "NotFound");
  EXPECT_EQ((*refused->structured_content)["operation"]["status"], "finished");

  auto plain = write("r2", args(revision()), [] {
    ToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", "done"}});
    return result;
  });
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_FALSE(plain->is_error);
  EXPECT_EQ((*plain->structured_content)["content"][0]["text"], "done");
}

// A refusal that names revisions names them as the caller reads it once the answer is given: what the
// caller sent as expected, not the started revision the tool ran at, and the revision the final receipt
// leaves as the actual one, or as the one a retry expects.
TEST_F(IdentifiedWriteTest, ARefusalNamesTheCallersRevisionAndTheOneItsAnswerLeaves) {
  const std::string moved = "; its refresh moved the project to revision {}, which a retry expects";
  const auto stale_refresh = [&](uint64_t revision) {
    return core::Error::with_details(
        core::ErrorKind::SourceStale,
        "source refresh is incomplete" + fmt::format(fmt::runtime(moved), revision),
        core::SourceIssuesDetails{Json::array(), revision});
  };
  struct Case {
    std::string name;
    std::function<core::Error(uint64_t started)> refusal;
    std::function<core::Error(uint64_t sent, uint64_t answered)> answered;
  };
  const Case cases[] = {
      {"revision conflict",
       [](uint64_t started) { return core::Error::revision_conflict(started, started + 1); },
       [](uint64_t sent, uint64_t answered) { return core::Error::revision_conflict(sent, answered); }},
      {"checkpoint revision conflict",
       [](uint64_t started) { return core::Error::checkpoint_revision_conflict(started, started); },
       [](uint64_t sent, uint64_t answered) {
         return core::Error::checkpoint_revision_conflict(sent, answered);
       }},
      {"refresh that moved the project", [&](uint64_t started) { return stale_refresh(started); },
       [&](uint64_t, uint64_t answered) { return stale_refresh(answered); }},
      {"refresh that did not",
       [](uint64_t) { return core::Error::source_stale("source refresh is incomplete"); },
       [](uint64_t, uint64_t) { return core::Error::source_stale("source refresh is incomplete"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t e = revision();
    auto refused = write(c.name, args(e), [&]() -> core::Result<ToolResult> {
      return core::fail(c.refusal(seen_arguments_["expected_revision"].get<uint64_t>()));
    });
    ASSERT_TRUE(refused) << refused.error().display();
    const uint64_t answered = revision();
    EXPECT_EQ(answered, e + 2);
    Json report = *refused->structured_content;
    EXPECT_EQ(report["project_revision"], answered);
    for (const char* added : {"project_revision", "receipt_project_revision", "operation"})
      report.erase(added);
    EXPECT_EQ(report, core::codec::to_json(core::render_report(c.answered(e, answered))));
    // The retry replays the same words.
    auto replayed = replay("c", c.name, args(e));
    ASSERT_TRUE(replayed && *replayed);
    EXPECT_EQ((**replayed).structured_content->at("message"), report["message"]);
  }
}

// Nothing is written, and the tool does not run, without a usable revision.
TEST_F(IdentifiedWriteTest, RefusesBeforeTheStartedReceipt) {
  const uint64_t e = revision();
  bool ran = false;
  auto tool = [&]() -> core::Result<ToolResult> {
    ran = true;
    return ToolResult::of_object(Json::object());
  };
  for (const char* given : {R"({"summary":"s"})", R"({"expected_revision":-1})",
                            R"({"expected_revision":"3"})", R"({"expected_revision":1.5})"}) {
    SCOPED_TRACE(given);
    auto refused = write("r1", Json::parse(given), tool);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid input: identified writes require expected_revision");
  }
  auto stale = write("r1", args(e + 1), tool);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_FALSE(ran);
  EXPECT_EQ(revision(), e);
  EXPECT_EQ(status("r1"), "none");
}

// Read before a write takes its turn, a stale expected revision gets the
// refusal its started receipt would give (a checkpoint's in its own form);
// a current one, a request id with a receipt (a retry, which replays) and a
// store of another project get none.
TEST_F(IdentifiedWriteTest, AStaleRevisionIsRefusedAsItsStartedReceiptWouldBe) {
  const uint64_t e = revision();
  auto refusal = [&](const char* request_id, uint64_t expected, std::string_view tool = "kiv_event_append",
                     const std::optional<std::string>& named = std::optional<std::string>(kReceiptProject)) {
    auto found = stale_revision_refusal(root_, named, "c", request_id, tool, expected);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  };
  EXPECT_FALSE(refusal("r1", e));
  auto started = write("r1", args(e + 1), [] { return ToolResult::of_object(Json::object()); });
  ASSERT_FALSE(started);
  const std::optional<core::Error> stale = refusal("r1", e + 1);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->display(), started.error().display());
  EXPECT_EQ(refusal("r1", e + 1, "kiv_session_checkpoint")->display(),
            core::checkpoint_revision_form(started.error()).display());
  EXPECT_FALSE(refusal("r1", e + 1, "kiv_event_append", std::string("01J0000000000000000000PRJ8")));
  ASSERT_TRUE(write("r2", args(e), [] { return ToolResult::of_object(Json::object()); }));
  EXPECT_FALSE(refusal("r2", e));
  EXPECT_TRUE(refusal("r3", e));
}

// A result of exactly 8 MiB is recorded; one byte more cannot be, so the
// request stays started and every retry learns that its outcome is unknown.
TEST_F(IdentifiedWriteTest, AnUnrecordableResultLeavesTheOutcomeUnknown) {
  const size_t frame = core::json::compact_size(Json{{"x", ""}});
  const auto sized = [&](size_t bytes) {
    return [=]() -> core::Result<ToolResult> {
      return ToolResult::of_object(Json{{"x", std::string(bytes - frame, 'x')}});
    };
  };
  auto at = write("at", args(revision()), sized(store::mcp::kMaxReceiptResultBytes));
  ASSERT_TRUE(at) << at.error().display();
  EXPECT_FALSE(at->is_error);
  EXPECT_EQ(status("at"), "finished");

  const uint64_t e = revision();
  auto over = write("over", args(e), sized(store::mcp::kMaxReceiptResultBytes + 1));
  ASSERT_TRUE(over) << over.error().display();
  EXPECT_TRUE(over->is_error);
  const Json& unknown = *over->structured_content;
  EXPECT_EQ(unknown["write_outcome"], "unknown");
  EXPECT_EQ(unknown["outcome"], "unknown");
  EXPECT_EQ(unknown["error"]["code"], "MutationConflict");
  EXPECT_EQ(status("over"), "started");
  auto retried = replay("c", "over", args(e));
  ASSERT_TRUE(retried && *retried);
  EXPECT_TRUE((**retried).is_error);
  EXPECT_EQ((**retried).structured_content->at("write_outcome"), "unknown");
}

}  // namespace
}  // namespace kiv::mcp::requests

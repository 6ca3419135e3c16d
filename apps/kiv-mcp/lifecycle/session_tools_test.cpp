/*
 * Runs the session tools through run_session_tool against a real store in a private temporary
 * directory, which SetUp fills from a small ledger and a project manifest. The tool writes name
 * the revision they expect, so the tests take it from the store with revision() and, around a
 * resume, compare it again to tell whether the tool wrote. One resume is refused after it has
 * committed and one before it writes anything; the last test pages a listing that names no limit.
 */
#include "kiv-mcp/lifecycle/session_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/secrets/rejection.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::lifecycle {
namespace {

using core::Json;

// A project whose W-1 has its goal, acceptance and next action under the minimal profile: a complete context.
class SessionToolsProject : public ::testing::Test {
 protected:
  // The order matters: both files must be on disk before the refresh reads them, and
  // open_for_migration comes before the write opening because nothing earlier has made a store at
  // db().
  void SetUp() override {
    namespace fs = std::filesystem;
    auto made = platform::PrivateTempDir::create("kiv-mcp-sessions-");
    ASSERT_TRUE(made);
    dir_ = std::move(*made);
    // Canonical, so that a symbolic link in the temporary path is resolved once here and every
    // later path is built on the resolved root.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / ".kiv");
    std::ofstream(root_ / "work.yaml", std::ios::binary)
        << "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
           "  W-1: {title: One, status: ready, summary: Do one, next_action: Write it, acceptance: [It "
           "works], "
           "goals: [G-1]}\n";
    std::ofstream(root_ / ".kiv/project.toml", std::ios::binary)
        << "[project]\nname = \"sessions\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
           "\"ledger\"\nrole = \"primary\"\npath = "
           "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";
    ASSERT_TRUE(store::opening::open_for_migration(db()));
    auto store = store::opening::open_for_write(db());
    ASSERT_TRUE(store);
    auto refreshed = source::snapshot::refresh_and_snapshot(*store, root_);
    ASSERT_TRUE(refreshed) << refreshed.error().display();
  }
  std::filesystem::path db() const { return root_ / ".kiv/state.db"; }
  // Opens the store anew on each call, so it sees what the last tool call committed. The query
  // needs no WHERE because SetUp registers a single project.
  uint64_t revision() {
    auto store = store::opening::open_for_read(db());
    return *store->connection.query_value<uint64_t>("SELECT project_revision FROM projects");
  }
  // For calls that should run: an error is recorded without stopping the test, and a null Json
  // comes back. An answer with is_error set still counts as run and its content is returned, so a
  // test that cares checks the content itself.
  Json call(std::string_view tool, Json arguments) {
    auto ran = run_session_tool(root_, tool, std::move(arguments), "stdio");
    EXPECT_TRUE(ran) << tool << ": " << ran.error().display();
    return ran ? *ran->structured_content : Json();
  }

  // A member, so that the directory outlives SetUp; root_ is just a path into it.
  platform::PrivateTempDir dir_;
  std::filesystem::path root_;
};

// A stored record that no longer passes the screen is refused in the resume's
// answer (a not-ready answer goes through the same screen); what the resume committed stays.
TEST_F(SessionToolsProject, ResumeAnswerIsScreenedAndTheResumeStays) {
  const Json identity{{"agent", "a"}, {"provider", "p"}, {"model", "m"}};
  Json start = identity;
  start.update(Json{{"work", "W-1"}, {"conversation", "c"}, {"expected_revision", revision()}});
  const std::string session = call("kiv_session_start", start)["session"]["id"];
  call("kiv_session_checkpoint", Json{{"session", session},
                                      {"expected_revision", revision()},
                                      {"context_hash", std::string(64, 'c')},
                                      {"digest", "parsed the input"},
                                      {"next_action", "test it"}});
  call("kiv_session_end",
       Json{{"session", session}, {"expected_revision", revision()}, {"outcome", "interrupted"}});
  {
    // The block closes this handle before the next tool call opens the store for itself.
    auto store = store::opening::open_for_write(db());
    // Written with SQL straight into the row, so no session tool sees the value on its way in. It
    // has the form of a connection URL with a password, which the screen refuses when the resume's
    // answer carries it out.
    ASSERT_TRUE(
        store->connection.execute("UPDATE sessions SET model='postgres://u:p@h/db' WHERE id=?1", session));
  }
  Json resume = identity;
  resume.update(Json{
      {"session", session}, {"conversation", "d"}, {"expected_revision", revision()}, {"claim", "none"}});
  const uint64_t before = revision();
  auto resumed = run_session_tool(root_, "kiv_session_resume", resume, "stdio");
  ASSERT_FALSE(resumed) << resumed->to_json().dump();
  EXPECT_EQ(resumed.error().kind, core::ErrorKind::RuleViolation);
  // The kind alone would also match other broken rules; the prefix shows that the screen refused.
  EXPECT_TRUE(resumed.error().text.starts_with(core::secrets::kRejectionMessagePrefix))
      << resumed.error().text;
  // The revision moved although the caller got an error, so an error from this tool does not mean
  // that nothing was written.
  EXPECT_GT(revision(), before);
}

// A closed session whose preflight context has a gap is not resumed; the answer says what clears the
// gap and how to start the work without the resume, and that start works as the answer words it.
TEST_F(SessionToolsProject, ARefusedPreflightNamesTheStartThatWorks) {
  // The ledger ends inside work_items, so a line indented by two spaces adds another item. W-2 has
  // no goal, acceptance or next action, which leaves the gap the preflight reports. The temporary
  // stream is closed at the end of the statement, before the refresh below reads the file.
  std::ofstream(root_ / "work.yaml", std::ios::app | std::ios::binary)
      << "  W-2: {title: Two, status: ready}\n";
  {
    auto store = store::opening::open_for_write(db());
    ASSERT_TRUE(store && source::snapshot::refresh_and_snapshot(*store, root_));
  }
  const Json identity{{"agent", "a"}, {"provider", "p"}, {"model", "m"}};
  Json start = identity;
  start.update(
      Json{{"work", "W-2"}, {"conversation", "c"}, {"claim", true}, {"expected_revision", revision()}});
  const std::string session = call("kiv_session_start", start)["session"]["id"];
  call("kiv_session_end",
       Json{{"session", session}, {"expected_revision", revision()}, {"outcome", "ended"}});

  Json resume = identity;
  resume.update(Json{
      {"session", session}, {"conversation", "d"}, {"expected_revision", revision()}, {"claim", "acquire"}});
  // Used three times below: in the wording of the answer, in the check that nothing was written,
  // and as the revision of the start that follows.
  const uint64_t before = revision();
  auto refused = run_session_tool(root_, "kiv_session_resume", resume, "stdio");
  // Unlike a screened answer, this refusal is a tool result with is_error set, so its structured
  // content can be read.
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(refused->is_error);
  const Json answer = *refused->structured_content;
  EXPECT_EQ(answer["resumed"], nullptr);
  const std::string next = answer.value("next_action", "");
  EXPECT_TRUE(
      next.starts_with("resume preflight is incomplete; no successor session was created; its gaps: "))
      << next;
  EXPECT_NE(next.find("[W-2]"), std::string::npos) << next;
  // The resume asked for claim "acquire", and the answer must word that as claim true for a start.
  // If before were 7, the text would have to say "expected_revision 7", followed by the closed
  // session's id.
  EXPECT_NE(
      next.find(fmt::format("kiv_session_start with this conversation, work \"W-2\", claim true, the same "
                            "agent, provider and model, and expected_revision {} (session {} is closed",
                            before, session)),
      std::string::npos)
      << next;
  EXPECT_EQ(revision(), before);

  Json again = identity;
  // Takes the resume's conversation "d" and the revision read before the refusal, as the answer
  // words it; a fresh reading here would hide a refused resume that had moved the revision.
  again.update(Json{{"work", "W-2"}, {"conversation", "d"}, {"claim", true}, {"expected_revision", before}});
  EXPECT_EQ(call("kiv_session_start", again)["ok"], true);
}

// A listing without a limit runs the default the tool's schema publishes, and says where the next page
// starts.
TEST_F(SessionToolsProject, ListWithoutLimitPagesThePublishedDefault) {
  Json published;
  // Looked up in the catalogue, so a changed default needs no edit here. If no tool matched,
  // published would stay null and the assertion below would stop the test.
  for (const schema::Tool& tool : schema::child_tool_records())
    if (tool.name == "kiv_session_list") published = tool.input_schema["properties"]["limit"]["default"];
  ASSERT_TRUE(published.is_number_unsigned());
  const uint64_t page = published.get<uint64_t>();
  // Starts one session more than a page holds: with a default of 20, i runs from 0 to 20 and makes
  // 21, so the listing has to be cut.
  for (uint64_t i = 0; i <= page; ++i) {
    call("kiv_session_start", Json{{"work", "W-1"},
                                   {"conversation", "c" + std::to_string(i)},
                                   {"agent", "a"},
                                   {"provider", "p"},
                                   {"model", "m"},
                                   {"expected_revision", revision()}});
  }
  const Json listed = call("kiv_session_list", Json::object());
  ASSERT_EQ(listed["sessions"].size(), page);
  // If the last session listed started at revision 12, the next page is asked for before 13.
  EXPECT_EQ(listed["next_before_revision"],
            listed["sessions"].back()["start_project_revision"].get<uint64_t>() + 1);
  // The larger limit returns all the sessions, which shows that the default cut the first listing.
  EXPECT_EQ(call("kiv_session_list", Json{{"limit", page + 1}})["sessions"].size(), page + 1);
}

}  // namespace
}  // namespace kiv::mcp::lifecycle

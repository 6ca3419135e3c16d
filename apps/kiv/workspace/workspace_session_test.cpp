/*
 * Checks the session-start exchange at three levels: the list and path helpers, the exact wording
 * of exchange_summary for reports built by hand, and session_start_exchange run for real in a
 * temporary project. The summary tests compare whole sentences, so a change of wording in the code
 * has to be made here as well. The fixture gives each test its own directory, and whether a
 * "remote_workspace.toml" is written there decides if an exchange runs.
 */
#include "kiv/workspace/workspace_session.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temp_dir.hpp"

namespace kiv::cli::workspace {
namespace {

namespace ex = ::kiv::workspace::exchange;

// Gives p0 up to p(count-1), so an item's number is also its index in the list.
std::vector<std::string> numbered(size_t count) {
  std::vector<std::string> items;
  for (size_t i = 0; i < count; ++i) items.push_back("p" + std::to_string(i));
  return items;
}

TEST(WorkspaceSessionLines, AtMostTwentyFourItemsThenTheCountLeftOut) {
  EXPECT_TRUE(push_limited_lines({}).empty());
  EXPECT_EQ(push_limited_lines(numbered(24)).size(), 24u);
  const auto lines = push_limited_lines(numbered(30));
  // 24 items and the closing line make 25; p23 is the last item shown and 30 - 24 = 6 are left
  // out.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines.front(), "  p0");
  EXPECT_EQ(lines[23], "  p23");
  EXPECT_EQ(lines.back(), "  ... and 6 more");
}

// Covers a file one level down, one two levels down, one in an unrelated place and one in a
// sibling directory. The last two must keep their full path.
TEST(WorkspaceSessionLines, HandoffsBelowTheDirectoryAreShownRelativeWithSlashes) {
  std::vector<ex::InboundHandoff> handoffs{{.key = "k1", .path = "/p/infra/handoffs/peer/n.md"},
                                           {.key = "k2", .path = "/p/infra/handoffs/peer/deep/x.json"},
                                           {.key = "k3", .path = "/elsewhere/y.md"},
                                           // A sibling whose name extends the directory's is not below it.
                                           {.key = "k4", .path = "/p/infra/handoffs2/z.md"}};
  const auto shown = handoff_display_paths(handoffs, "/p/infra/handoffs");
  EXPECT_EQ(shown[0], "peer/n.md");
  EXPECT_EQ(shown[1], "peer/deep/x.json");
  EXPECT_EQ(shown[2], "/elsewhere/y.md");
  EXPECT_EQ(shown[3], "/p/infra/handoffs2/z.md");
}

// The last line of every summary that has any text, kept once so the tests below can append it.
constexpr std::string_view kClosing =
    "Run `kiv workspace status` for the per-file picture, `kiv workspace publish` to send this host's "
    "changes.";

TEST(WorkspaceSessionSummary, NothingMovedIsNoText) {
  EXPECT_FALSE(exchange_summary({}, {}, "/p/infra/handoffs"));
}

// With `changed` set and no pulled files, the heading says 0 and the closing line follows
// directly, with no item lines between.
TEST(WorkspaceSessionSummary, ChangedWithoutPulledFilesStillReportsTheMoveAndCloses) {
  ex::SyncReport sync{.changed = true};
  EXPECT_EQ(exchange_summary(sync, {}, "/h"),
            "The workspace moved 0 file(s) while this session was not running; they are on disk now and this "
            "reading of them is current, but anything already read into this conversation may not be:\n" +
                std::string(kClosing));
}

// Fills every block except the handoff failures and checks the text in three pieces: the start up
// to the handoff heading, the cut in the middle, and the end.
TEST(WorkspaceSessionSummary, BlocksInTheirOrderWithLongListsCut) {
  ex::SyncReport sync{.changed = true};
  sync.pulled.push_back({.path = "notes/a.md", .sha256 = "x"});
  for (int i = 0; i < 30; ++i)
    sync.handoffs.push_back({.key = "k", .path = "/h/peer/h" + std::to_string(i) + ".md", .sha256 = "x"});
  sync.conflicts.push_back({.path = "notes/c.md"});
  ex::PublishReport publish;
  publish.pushed.push_back({.path = "notes/r.md", .sha256 = "x"});
  publish.contended = {"notes/t.md"};
  const auto text = exchange_summary(sync, publish, "/h");
  ASSERT_TRUE(text);
  const std::string expected =
      "1 file(s) this host had published had dropped out of the index and were registered again; the bytes "
      "were already in the store, so nothing was uploaded:\n  notes/r.md\n"
      "1 entry/entries this host had published are still missing from the index: another host committed it "
      "first on every attempt, so this session could not register them again. Nothing was overwritten - run "
      "`kiv workspace publish` to send them:\n  notes/t.md\n"
      "The workspace moved 1 file(s) while this session was not running; they are on disk now and this "
      "reading "
      "of them is current, but anything already read into this conversation may not be:\n  notes/a.md\n"
      "30 inbound handoff(s) were written under /h:\n";
  EXPECT_EQ(text->substr(0, expected.size()), expected);
  // The handoffs run from h0 to h29, so h23 is the twenty-fourth and last one shown, and h24 the
  // first left out.
  EXPECT_NE(text->find("  peer/h23.md\n  ... and 6 more\n"), std::string::npos);
  EXPECT_EQ(text->find("peer/h24.md"), std::string::npos);
  // Matching the end proves that the conflicts come after the handoffs and directly before the
  // closing line.
  EXPECT_TRUE(
      text->ends_with("  ... and 6 more\n1 file(s) changed on this host and on another one, so neither "
                      "side was touched. Decide by hand - publish and sync both refuse to guess:\n"
                      "  notes/c.md\n" +
                      std::string(kClosing)));
}

// A handoff failure alone is enough to produce a text, even though `changed` stays false, and its
// wording is passed on unaltered.
TEST(WorkspaceSessionSummary, HandoffsNoMachineCanTakeAreNamedEverySession) {
  ex::SyncReport sync;
  sync.handoff_failures = {
      "projects/k/handoffs/%2E%2E/x.json: rule violation: workspace name \"..\" is not a "
      "single path component"};
  EXPECT_EQ(exchange_summary(sync, {}, "/h"),
            "1 inbound handoff(s) in the store cannot be taken by any machine and were passed over; the host "
            "that wrote them should remove them:\n  " +
                sync.handoff_failures[0] + "\n" + std::string(kClosing));
}

class WorkspaceSessionExchange : public ::testing::Test {
 protected:
  // The directory is created here and not in a constructor because ASSERT_TRUE needs a function
  // returning void. If it fails, googletest skips the test body.
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-ws-session-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an exchange reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  platform::PrivateTempDir dir_;
};

// The missing ".kiv" directory shows that the call returned without leaving anything in the
// project.
TEST_F(WorkspaceSessionExchange, WithoutAConfigurationNothingRunsAndNothingIsWritten) {
  EXPECT_FALSE(session_start_exchange(dir_.path()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".kiv"));
}

// The configuration gives a key but neither a host nor a store. Only the fixed words around the
// error are compared, so the error's own text may change freely.
TEST_F(WorkspaceSessionExchange, AnExchangeThatFailsSaysSoAndTheSessionContinues) {
  write(dir_.path() / "remote_workspace.toml", "[project]\nkey = \"k\"\n");
  const auto text = session_start_exchange(dir_.path());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("Workspace exchange is configured but did not run: ")) << *text;
  EXPECT_TRUE(
      text->ends_with("\nThe session continues. Run `kiv workspace status` once the store is reachable, "
                      "and re-publish what this host changed while it was down."))
      << *text;
}

// A timeout would also produce a text, so this passes only if the whole exchange finishes within
// the default limit.
TEST_F(WorkspaceSessionExchange, AnExchangeInWhichNothingMovedIsNoText) {
  write(dir_.path() / "remote_workspace.toml",
        "[project]\nkey = \"k\"\nhost = \"a\"\ntrack = [\"notes\"]\n[store]\npath = \"shared\"\n");
  EXPECT_FALSE(session_start_exchange(dir_.path()));
  // It did run: the shared folder and the state exist now.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "shared"));
}

}  // namespace
}  // namespace kiv::cli::workspace

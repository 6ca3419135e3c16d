/*
 * Checks the workspace commands from the words of a command line to the printed report and the
 * returned status. The record tests stop once the words have been routed into an argument record,
 * and the grammar test walks the static command tree. The handler tests go on to run a handler on
 * real files: sibling folders play the machines, and their configs point at one shared store
 * folder. Each run gets a new frame and its own captured output, so a test's steps build on each
 * other through the files on disk, and their order matters.
 */
#include "kiv/workspace/workspace_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/args/parser.hpp"
#include "core/json/reader.hpp"
#include "kiv/root_command.hpp"
#include "kiv/testing/captured_output.hpp"
#include "kiv/testing/command_line.hpp"
#include "kiv/workspace/workspace_reports.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::cli::workspace {
namespace {

using namespace cli::testing::line_reading;

TEST(WorkspaceRecord, ConfigDefaultsAndHoldsAnywhereInTheSubtree) {
  const auto status = routed_record<workspace_args::Status>({"workspace", "status"});
  EXPECT_EQ(status.config, "remote_workspace.toml");
  EXPECT_FALSE(status.pointers);

  // The option stands once before and once after the subcommand; both spellings must fill the same
  // field.
  const auto before = routed_record<workspace_args::Sync>({"workspace", "--config", "c.toml", "sync"});
  const auto after = routed_record<workspace_args::Sync>({"workspace", "sync", "--config", "c.toml"});
  EXPECT_EQ(before.config, "c.toml");
  EXPECT_EQ(after.config, "c.toml");
  EXPECT_FALSE(before.handoff_outdir);
  EXPECT_FALSE(after.handoff_outdir);

  // Two levels down the option must still hold. The path need not exist, since no handler runs
  // here.
  const auto nested = routed_record<workspace_args::CredentialSet>(
      {"workspace", "credential", "set", "--stdin", "--config", "/etc/w.toml"});
  EXPECT_EQ(nested.config, "/etc/w.toml");
  EXPECT_TRUE(nested.read_stdin);
}

TEST(WorkspaceRecord, SubcommandFields) {
  EXPECT_EQ(routed_record<workspace_args::Drop>({"workspace", "drop", "--path", "a,b", "--path", "c"}).paths,
            (std::vector<std::string>{"a,b", "c"}));

  // The grammar accepts a line with neither source, so this must read without a failure and leave
  // both fields unset.
  const auto neither = routed_record<workspace_args::CredentialSet>({"workspace", "credential", "set"});
  EXPECT_FALSE(neither.input);
  EXPECT_FALSE(neither.read_stdin);

  EXPECT_TRUE(routed_record<workspace_args::Publish>({"workspace", "publish", "--dry-run"}).dry_run);
  EXPECT_EQ(
      routed_record<workspace_args::Sync>({"workspace", "sync", "--handoff-outdir", "in"}).handoff_outdir,
      "in");

  const auto p = routed_record<workspace_args::HandoffPush>(
      {"workspace", "handoff", "push", "--file", "h.md", "--name", "n"});
  EXPECT_EQ(p.file, "h.md");
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(routed_record<workspace_args::VerifyIndex>({"workspace", "verify-index"}).config,
            "remote_workspace.toml");
}

// Credentials reach the program only through a file or standard input, never
// as a command-line value, where they would show in process listings.
TEST(WorkspaceGrammar, NoOptionAnywhereInTheTreeTakesACredentialValue) {
  // Depth-first walk with an explicit stack. The pointers lead into constexpr tables, so they stay
  // valid while the vector grows and shrinks.
  std::vector<const core::args::Command*> pending = {&kWorkspaceCommand};
  size_t options = 0;
  while (!pending.empty()) {
    const core::args::Command* command = pending.back();
    pending.pop_back();
    for (const auto& sub : command->subcommands) pending.push_back(&sub);
    for (const auto& option : command->options) {
      ++options;
      // A flag carries no value, so whatever its name, no credential can be typed after it.
      if (option.kind == core::args::ValueKind::Flag) continue;
      // Matched as a substring, so a name like `access-key` is caught by "key". A harmless name
      // that happens to contain one of these words would fail as well.
      for (std::string_view word : {"key", "secret", "token", "password", "credential"}) {
        EXPECT_EQ(option.name.find(word), std::string_view::npos) << option.name;
      }
    }
  }
  // Without this count the test would pass on a tree in which the walk found no options at all.
  EXPECT_GT(options, 0u);
}

// ---- the handler, on machines that share one store folder -----------------

// The record a handler takes.
template <class Handler>
struct HandlerRecord;
// Matches the pointer type of a handler and picks out its record: for `run_publish` that is
// `Publish`. The general template is declared but not defined, so a function of any other shape
// does not compile.
template <class In>
struct HandlerRecord<core::Status (*)(Frame&, const In&)> {
  using type = In;
};

// Status and output are kept apart because a command can print its whole report and still fail, as
// a publish with conflicts does.
struct WorkspaceRun {
  core::Status outcome;
  std::string out;
  // Gives a text for success too, so that comparing with "(succeeded)" shows the real error when a
  // step fails. `display()` puts the error kind in front, such as "workspace conflict: ", which
  // the bare `text` of an error lacks.
  std::string error() const { return outcome ? "(succeeded)" : outcome.error().display(); }
  // The report's lines before the backend line.
  std::string report() const {
    // The backend line holds a time and a request count that vary between runs, so exact
    // comparisons need it cut off. The newline before it goes too. Output without such a line,
    // such as JSON, comes back whole.
    const size_t backend = out.rfind("\n  backend ");
    return backend == std::string::npos ? out : out.substr(0, backend);
  }
};

class WorkspaceHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-ws-command-");
    // A fatal failure in `SetUp` keeps the test body from running, so no test works with an empty
    // `dir_`.
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    for (const char* host : {"a", "b"}) {
      // Both hosts use the project key `k` and track `notes`. The store path is relative to the
      // folder of the config, so `../shared` in `a` and in `b` leads to the same `shared` folder
      // beside them.
      write(std::string(host) + "/remote_workspace.toml",
            std::string("[project]\nkey = \"k\"\nhost = \"") + host +
                "\"\ntrack = [\"notes\"]\n[store]\npath = \"../shared\"\n");
    }
  }
  std::filesystem::path at(const std::string& path) const { return dir_.path() / path; }
  // Replaces the content of an existing file. The stream is a temporary that closes at the end of
  // its statement, so the bytes are on disk before the next handler runs.
  void write(const std::string& path, std::string_view text) const {
    std::filesystem::create_directories(at(path).parent_path());
    std::ofstream(at(path), std::ios::binary) << text;
  }
  // The line `kiv workspace WORDS...` read as its row reads it, then run by
  // `Handler`, the handler that row names.
  template <auto Handler>
  WorkspaceRun run(const std::string& host, std::vector<std::string_view> words, bool json = false) const {
    using Args = typename HandlerRecord<decltype(Handler)>::type;
    // Tests leave out the leading "workspace". The vector was taken by value, so the insertion
    // does not reach the caller.
    words.insert(words.begin(), "workspace");
    // A line that cannot be read shows up as a test failure, not as a return value. The state
    // before reading is noted so that an earlier failed expectation in the same test is not
    // mistaken for an unreadable line.
    const bool clean = !::testing::Test::HasFailure();
    const Args args = routed_record<Args>(words);
    // An ASSERT macro cannot be used here because this function returns a value. Handing back an
    // error stops the handler from running on a record that was not read.
    if (clean && ::testing::Test::HasFailure()) return {core::fail(core::Error::invalid_input("unread")), {}};
    // The host's folder is the project. `project`, `globals` and `out` are locals declared before
    // the frame, so they outlive it.
    const std::string project = at(host).string();
    const GlobalOptions globals{.project = project, .json = json};
    testing::CapturedOutput out;
    Frame frame{globals, out};
    core::Status outcome = Handler(frame, args);
    return {std::move(outcome), out.text()};
  }
  // a publishes v1, b takes it, a publishes v2 and b edits its copy: both sides changed.
  void make_conflict() {
    write("a/notes/a.md", "v1");
    // On failure ASSERT leaves this helper but not the test that called it, which then goes on
    // without the conflict.
    ASSERT_EQ(run<workspace::run_publish>("a", {"publish"}).error(), "(succeeded)");
    ASSERT_EQ(run<workspace::run_sync>("b", {"sync"}).error(), "(succeeded)");
    write("a/notes/a.md", "v2");
    ASSERT_EQ(run<workspace::run_publish>("a", {"publish"}).error(), "(succeeded)");
    // Left unpublished on purpose. Now b last took v1, the store holds v2 and b's disk holds v3,
    // so neither side can be taken without losing the other.
    write("b/notes/a.md", "v3");
  }

  platform::PrivateTempDir dir_;
};

TEST_F(WorkspaceHandler, StatusOfATreeInSyncIsTheHeaderAndTheBackendLine) {
  write("a/notes/a.md", "one");
  const WorkspaceRun published = run<workspace::run_publish>("a", {"publish"});
  ASSERT_TRUE(published.outcome) << published.error();
  // The line for a sent file has a varying part before the path, so its start and end are checked
  // apart. The 3 bytes are the text "one".
  EXPECT_TRUE(
      published.report().starts_with("Published 1 file(s), 0 unchanged, 0 conflict(s), commit cas\n  "))
      << published.out;
  EXPECT_TRUE(published.report().ends_with(" notes/a.md (3 bytes)")) << published.out;

  const WorkspaceRun status = run<workspace::run_status>("a", {"status"});
  ASSERT_TRUE(status.outcome) << status.error();
  EXPECT_EQ(status.report(), "Workspace k on a: 1 file(s), index manifest, 0 conflicted");
  // What `report()` cut off, including the newline in front, so the two pieces together are the
  // full output.
  const std::string backend = status.out.substr(status.report().size());
  EXPECT_TRUE(backend.starts_with("\n  backend ")) << backend;
  EXPECT_NE(backend.find(" request(s) | "), std::string::npos) << backend;
  EXPECT_TRUE(backend.ends_with("ms\n")) << backend;

  // A tracked file that was not yet published counts as ahead, with no entry for it in the
  // workspace.
  write("a/notes/new.md", "n");
  const WorkspaceRun ahead = run<workspace::run_status>("a", {"status"});
  EXPECT_NE(ahead.report().find("\n  local_ahead            notes/new.md (local "), std::string::npos)
      << ahead.out;
}

TEST_F(WorkspaceHandler, ADryRunWithConflictsSucceedsAndThePublishFailsAfterItsReport) {
  make_conflict();
  // The dry run comes first and must change nothing: the real publish after it has to find the
  // same single conflict.
  const WorkspaceRun dry = run<workspace::run_publish>("b", {"publish", "--dry-run"});
  EXPECT_TRUE(dry.outcome) << dry.error();
  EXPECT_EQ(dry.report(), "Would publish 0 file(s), 0 unchanged, 1 conflict(s), commit cas");

  const WorkspaceRun publish = run<workspace::run_publish>("b", {"publish"});
  EXPECT_EQ(publish.report(), "Published 0 file(s), 0 unchanged, 1 conflict(s), commit cas");
  EXPECT_EQ(
      publish.error(),
      "workspace conflict: 1 tracked file(s) changed on both sides, so nothing was overwritten: notes/a.md");
  EXPECT_EQ(publish.outcome.error().kind, core::ErrorKind::WorkspaceConflict);

  // The failed publish did not settle anything, so sync meets the same conflict from the other
  // direction and leaves b's v3 in place.
  const WorkspaceRun sync = run<workspace::run_sync>("b", {"sync"});
  EXPECT_EQ(sync.report(), "Synced 0 file(s) and 0 handoff(s)");
  EXPECT_EQ(sync.outcome.error().kind, core::ErrorKind::WorkspaceConflict);
}

// The base tells which side moved. A file this machine never touched, which
// only a peer changed, is no conflict of this machine's: its view is behind.
TEST_F(WorkspaceHandler, AConflictSaysWhichSideChangedEachFile) {
  // Each file is named for the side that will change it: `theirs.md` by a, `ours.md` by b,
  // `both.md` by both. All three start as v1 on both machines, which gives b a common base.
  write("a/notes/theirs.md", "v1");
  write("a/notes/both.md", "v1");
  write("a/notes/ours.md", "v1");
  ASSERT_EQ(run<workspace::run_publish>("a", {"publish"}).error(), "(succeeded)");
  ASSERT_EQ(run<workspace::run_sync>("b", {"sync"}).error(), "(succeeded)");
  write("a/notes/theirs.md", "v2");
  write("a/notes/both.md", "v2");
  ASSERT_EQ(run<workspace::run_publish>("a", {"publish"}).error(), "(succeeded)");

  // b has edited nothing yet, so `both.md` is merely behind here, just like `theirs.md`. That
  // makes 2 conflicts and 1 unchanged file, `ours.md`, and the milder kind that sends the user to
  // sync.
  const WorkspaceRun behind = run<workspace::run_publish>("b", {"publish"});
  EXPECT_EQ(behind.report(), "Published 0 file(s), 1 unchanged, 2 conflict(s), commit cas");
  EXPECT_EQ(behind.outcome.error().kind, core::ErrorKind::SourceStale);
  EXPECT_EQ(behind.error(),
            "source is stale: 2 tracked file(s) changed only on the other side; run `kiv workspace sync` "
            "first: notes/both.md, notes/theirs.md");

  // From here `both.md` has moved on both sides: base v1, store v2, local v3.
  write("b/notes/both.md", "v3");
  write("b/notes/ours.md", "v3");
  const WorkspaceRun mixed = run<workspace::run_publish>("b", {"publish"});
  // One file changed on both sides is enough to decide the error kind; the file that is only
  // behind is still named, after it.
  EXPECT_EQ(mixed.outcome.error().kind, core::ErrorKind::WorkspaceConflict);
  EXPECT_EQ(mixed.error(),
            "workspace conflict: 1 tracked file(s) changed on both sides, so nothing was overwritten: "
            "notes/both.md; 1 tracked file(s) changed only on the other side; run `kiv workspace sync` "
            "first: notes/theirs.md");

  // Just the first line is compared, since the following one names the file that was sent.
  // `ours.md` did go out although the publish failed, so its base is now v3.
  EXPECT_EQ(mixed.report().substr(0, mixed.report().find('\n')),
            "Published 1 file(s), 0 unchanged, 2 conflict(s), commit cas");
  // Edited here again after it was sent: only this side moved.
  write("b/notes/ours.md", "v4");
  // `theirs.md` is missing from this error because b had not touched it, so sync can take a's
  // version. `ours.md` has base v3, store v3 and local v4, which is left for the next publish.
  const WorkspaceRun synced = run<workspace::run_sync>("b", {"sync"});
  EXPECT_EQ(synced.outcome.error().kind, core::ErrorKind::WorkspaceConflict);
  EXPECT_EQ(synced.error(),
            "workspace conflict: 1 tracked file(s) changed on both sides, so nothing was overwritten: "
            "notes/both.md; 1 tracked file(s) changed only on this machine, so sync left them; run `kiv "
            "workspace publish` to send them: notes/ours.md");
}

// Credentials are read as every input file is: a regular file under a size
// cap, so a FIFO cannot hold the command and a device cannot fill memory.
TEST_F(WorkspaceHandler, CredentialInputIsARegularFileUnderACap) {
  // Nothing ever writes to this FIFO, so a command that opened it for a plain blocking read would
  // hang the test.
  ASSERT_EQ(::mkfifo(at("a/fifo").c_str(), 0600), 0);
  // One byte over the limit of 65536. Spaces suffice, because the size is refused before the
  // content matters.
  write("a/huge.json", std::string(65537, ' '));
  // The JSON text takes 50 bytes, so the file has 65050 and stays 486 below the limit. JSON allows
  // the trailing spaces, so size alone separates this file from the one above.
  write("a/ok.json",
        std::string(R"({"access_key":"AKIDEXAMPLE","secret_key":"s3cr3t"})") + std::string(65000, ' '));
  const struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {at("a/fifo").string(), "invalid input: credential input must be a regular JSON file"},
      {"/dev/zero", "invalid input: credential input must be a regular JSON file"},
      {"huge.json", "invalid input: credentials input is 65537 bytes; the limit is 65536"},
      {"ok.json", "(succeeded)"},
  };
  // The inputs without a leading slash are found in the project folder `a`, where they were
  // written; the absolute ones are used as they stand.
  for (const Case& c : cases)
    EXPECT_EQ(run<workspace::run_credential_set>("a", {"credential", "set", "--input", c.input}).error(),
              c.error)
        << c.input;
}

TEST_F(WorkspaceHandler, ContentTheStoreAlreadyHoldsIsNotSentAgain) {
  write("a/notes/a.md", "v1");
  ASSERT_TRUE(run<workspace::run_publish>("a", {"publish"}).outcome);
  write("a/notes/a.md", "v2");
  ASSERT_TRUE(run<workspace::run_publish>("a", {"publish"}).outcome);
  // Going back to v1 is a real change against the published v2, so the file is published again.
  // Its content is still in the store from the first publish, so just the index has to move.
  write("a/notes/a.md", "v1");
  const WorkspaceRun again = run<workspace::run_publish>("a", {"publish"});
  EXPECT_TRUE(again.report().ends_with(" notes/a.md (2 bytes, content already present)")) << again.out;
}

TEST_F(WorkspaceHandler, HandoffsArePushedOnceAndPulledIntoPathsUnderTheWorkspaceRoot) {
  write("b/h.md", "hello");
  const WorkspaceRun first =
      run<workspace::run_handoff_push>("b", {"handoff", "push", "--file", "h.md", "--name", "note.md"});
  ASSERT_TRUE(first.outcome) << first.error();
  ASSERT_TRUE(first.report().starts_with("Handoff published: ")) << first.out;
  // The key is taken from the report, since it is not fixed by this test, and the second push must
  // name the very same one.
  const std::string key = first.report().substr(std::string_view("Handoff published: ").size());
  EXPECT_EQ(run<workspace::run_handoff_push>("b", {"handoff", "push", "--file", "h.md", "--name", "note.md"})
                .report(),
            "Handoff " + key + " was already published; nothing changed");

  // Relative to the workspace root, not to the process's working folder.
  const WorkspaceRun sync = run<workspace::run_sync>("a", {"sync", "--handoff-outdir", "in"});
  ASSERT_TRUE(sync.outcome) << sync.error();
  EXPECT_TRUE(sync.report().starts_with("Synced 0 file(s) and 1 handoff(s)\n  handoff ")) << sync.out;
  EXPECT_NE(sync.report().find(at("a/in").string()), std::string::npos) << sync.out;
  // The search text is 10 characters long, two spaces, "handoff" and a space, so adding 10 lands
  // on the path. Searching from the end finds the last handoff line.
  const std::string written = sync.report().substr(sync.report().rfind("  handoff ") + 10);
  // A prefix check, because the written name may continue after `note.md`. The folder `b` under
  // `in` is the sending host.
  EXPECT_TRUE(written.starts_with(at("a/in/b/note.md").string())) << sync.out;
  EXPECT_TRUE(std::filesystem::exists(written)) << sync.out;

  // The sync above already took this handoff, so the pull finds nothing: both commands go by the
  // same memory of what was read.
  EXPECT_EQ(run<workspace::run_handoff_pull>("a", {"handoff", "pull", "--outdir", "in"}).report(),
            "No new handoffs");
  const WorkspaceRun pulled =
      run<workspace::run_handoff_pull>("a", {"handoff", "pull", "--outdir", "in"}, true);
  auto json = core::json::parse(pulled.out);
  ASSERT_TRUE(json) << pulled.out;
  // An empty result keeps its key with an empty list, while the failures key is left out when
  // there are none.
  EXPECT_EQ(json->at("handoffs"), core::Json::array());
  EXPECT_EQ(json->at("inbound_count"), 0u);
  EXPECT_FALSE(json->contains("handoff_failures"));

  // An object no machine can take is named, and the pull succeeds.
  write("shared/projects/k/handoffs/%2E%2E%2F%2E%2E/x.json", "{}");
  const std::string skipped =
      "projects/k/handoffs/%2E%2E%2F%2E%2E/x.json: rule violation: workspace name \"../..\" is not a single "
      "path component";
  const WorkspaceRun bad = run<workspace::run_handoff_pull>("a", {"handoff", "pull", "--outdir", "in"});
  ASSERT_TRUE(bad.outcome) << bad.error();
  EXPECT_EQ(bad.report(), "No new handoffs\n  handoff skipped, no machine can take it: " + skipped);
  // The same object is named again here and in the sync below: skipping it does not mark it as
  // read, so it is reported until it is gone from the store.
  const WorkspaceRun bad_json =
      run<workspace::run_handoff_pull>("a", {"handoff", "pull", "--outdir", "in"}, true);
  EXPECT_EQ(core::json::parse(bad_json.out)->at("handoff_failures"), core::Json::array({skipped}));
  const WorkspaceRun bad_sync = run<workspace::run_sync>("a", {"sync"});
  ASSERT_TRUE(bad_sync.outcome) << bad_sync.error();
  EXPECT_EQ(bad_sync.report(),
            "Synced 0 file(s) and 0 handoff(s)\n  handoff skipped, no machine can take it: " + skipped);
}

TEST_F(WorkspaceHandler, AHandoffIsPushedOnlyFromInsideTheProject) {
  write("outside.json", "{}");
  const WorkspaceRun outside =
      run<workspace::run_handoff_push>("b", {"handoff", "push", "--file", "../outside.json", "--name", "n"});
  EXPECT_EQ(outside.outcome.error().kind, core::ErrorKind::RuleViolation);
  // The message shows the path as joined to the project root, with its `..` still in place, so the
  // expected text is built the same way.
  EXPECT_EQ(outside.error(), "rule violation: handoff file " + (at("b") / "../outside.json").string() +
                                 " is outside the project root " + at("b").string() +
                                 "; only files inside the project are sent");
  // An absolute path is not joined to the project and must meet the same rule.
  EXPECT_EQ(run<workspace::run_handoff_push>("b", {"handoff", "push", "--file", "/etc/passwd", "--name", "n"})
                .outcome.error()
                .kind,
            core::ErrorKind::RuleViolation);
  // Both refusals came before anything was stored, so not even the handoffs folder exists.
  EXPECT_FALSE(std::filesystem::exists(at("shared/projects/k/handoffs")));
}

TEST_F(WorkspaceHandler, JsonReportsCarryTheStoreKeysSortedAndOnlyTheConditionalKeysThatApply) {
  write("a/notes/a.md", "one");
  const WorkspaceRun published = run<workspace::run_publish>("a", {"publish"}, true);
  ASSERT_TRUE(published.outcome) << published.error();
  auto json = core::json::parse(published.out);
  ASSERT_TRUE(json) << published.out;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json->items()) keys.push_back(key);
  // The full list is compared, so a conditional key such as `dry_run` or a conflict detail that
  // slipped into a plain publish would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "backend_requests", "commit_mode", "conflicts",
                                            "elapsed_ms", "index_source", "pushed", "unchanged"}));
  EXPECT_GT(json->at("backend_requests").get<uint64_t>(), 0u);
  // The printed text itself is in key order, not only the parsed object.
  EXPECT_LT(published.out.find("\"backend_requests\""), published.out.find("\"commit_mode\""));

  const WorkspaceRun dry = run<workspace::run_publish>("a", {"publish", "--dry-run"}, true);
  EXPECT_EQ(core::json::parse(dry.out)->at("dry_run"), true);
  // This path was never published. The drop succeeds, lists it as absent and leaves out the keys
  // for contention and failed deletions.
  const WorkspaceRun drop = run<workspace::run_drop>("a", {"drop", "--path", "other/gone.md"}, true);
  ASSERT_TRUE(drop.outcome) << drop.error();
  auto dropped = core::json::parse(drop.out);
  EXPECT_FALSE(dropped->contains("contended"));
  EXPECT_FALSE(dropped->contains("pointer_delete_failures"));
  EXPECT_EQ(dropped->at("skipped_absent"), core::Json::array({"other/gone.md"}));

  // The dry run and the drop of an absent path changed nothing, so the one file from the first
  // publish is in both the manifest and the mirror.
  const WorkspaceRun verify = run<workspace::run_verify_index>("a", {"verify-index"});
  EXPECT_EQ(verify.report(), "Index: manifest 1 file(s), pointer mirror 1 file(s), 0 drift");
}

TEST_F(WorkspaceHandler, AMissingConfigurationFailsBeforeAnyStoreRequest) {
  // The store path is relative to this config's own folder, not to the project, so `s2` must
  // appear as `a/cfg/s2`.
  write("a/cfg/ws.toml",
        "[project]\nkey = \"k\"\nhost = \"a\"\ntrack = [\"notes\"]\n[store]\npath = \"s2\"\n");
  // A relative --config is found under the project.
  EXPECT_TRUE(run<workspace::run_status>("a", {"--config", "cfg/ws.toml", "status"}).outcome);
  EXPECT_TRUE(std::filesystem::is_directory(at("a/cfg/s2")));

  // The config is read first, so the command ends with no output at all, not even a backend line.
  const WorkspaceRun missing = run<workspace::run_status>("a", {"--config", "none.toml", "status"});
  EXPECT_EQ(missing.outcome.error().kind, core::ErrorKind::SourceUnavailable) << missing.error();
  EXPECT_EQ(missing.out, "");
}

// Holds an flock on a file until released, as another process would.
class FileLock {
 public:
  // An flock belongs to the open file, not to the process, so this separate open contends with the
  // code under test although both run in one process. The file is created if it is not there yet.
  // If opening fails, `fd_` is -1 and `take` returns false.
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
  ~FileLock() { release(); }
  // Waits for the lock unless `how` includes LOCK_NB, in which case false means that someone else
  // holds it.
  bool take(int how) const { return fd_ >= 0 && ::flock(fd_, how) == 0; }
  // Closing the descriptor drops the lock. Setting -1 makes a second call harmless, which the
  // destructor relies on after an explicit release.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(WorkspaceHandler, AnExchangeLeftForLaterIsCancelledAtItsNextStoreRequest) {
  write("a/notes/a.md", "mine");
  ASSERT_TRUE(run<workspace::run_publish>("a", {"publish"}).outcome);
  // A third machine on the same store that tracks another folder, so it can drop `notes/a.md`
  // without having that path in its own tracked set.
  write("peer/remote_workspace.toml",
        "[project]\nkey = \"k\"\nhost = \"peer\"\ntrack = [\"other\"]\n[store]\npath = \"../shared\"\n");
  // Out of the index, so the exchange must write to register it again.
  ASSERT_TRUE(run<workspace::run_drop>("peer", {"drop", "--path", "notes/a.md"}).outcome);

  // Holding the store's lock makes the store look slow: the exchange started below cannot get on
  // with its write until `release`.
  FileLock store(at("shared/.kiv-store.lock"));
  ASSERT_TRUE(store.take(LOCK_EX));
  // Returns after the 1 second budget with a notice, while its worker is still waiting on the
  // store.
  EXPECT_EQ(
      workspace::session_start_exchange(at("a"), std::chrono::seconds(1)),
      "Workspace exchange was still answering after 1s and has been left for later; the session continues. "
      "Run `kiv workspace sync` when the store is reachable.");
  // Has to come before the wait below, since the worker cannot finish while this lock is held.
  store.release();

  // The worker lets go of this machine's exchange lock when it ends.
  FileLock exchange(at("a/.kiv/workspace.json.lock"));
  bool ended = false;
  // Polls without blocking, at most 400 times 50 ms or about 20 seconds, so a worker that does not
  // end fails the test and does not hang it.
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = exchange.take(LOCK_EX | LOCK_NB);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended);
  // Let go before the next command runs, so that this test does not hold the machine's own
  // exchange lock against it.
  exchange.release();
  // Its late commit was refused: the entry is still missing from the index.
  EXPECT_NE(run<workspace::run_status>("a", {"status"}).report().find("index_missing_local    notes/a.md"),
            std::string::npos);
}

// The losing side of two publishes at once is told what to run next; a file
// that changed on both sides before the publish keeps its own answer.
TEST(WorkspaceConflictMessage, TheLosingSideOfAPublishRaceIsToldWhatToRunNext) {
  // `both.md` comes second here but first in the expected text: files are grouped by cause, and
  // the raced ones follow the ones that were in conflict before.
  const std::vector<::kiv::workspace::state::FileConflict> conflicts = {{"notes/raced.md", "b", "w", "l"},
                                                                        {"notes/both.md", "b", "w", "l"}};
  const core::Error error = workspace::conflict_message(conflicts, {"notes/raced.md"});
  EXPECT_EQ(error.kind, core::ErrorKind::WorkspaceConflict);
  EXPECT_EQ(error.text,
            "1 tracked file(s) changed on both sides, so nothing was overwritten: notes/both.md; 1 tracked "
            "file(s) were published by another host while this publish ran, so nothing was overwritten: "
            "notes/raced.md; run `kiv workspace sync`, settle these files by hand, then run `kiv workspace "
            "publish` again");
  // With no raced files given, the message has just the first group and no advice on what to run.
  EXPECT_EQ(workspace::conflict_message({conflicts[1]}).text,
            "1 tracked file(s) changed on both sides, so nothing was overwritten: notes/both.md");
  // A race alone is still a conflict, not a stale source, even with no other file in the list.
  EXPECT_EQ(workspace::conflict_message({conflicts[0]}, {"notes/raced.md"}).kind,
            core::ErrorKind::WorkspaceConflict);
}

}  // namespace
}  // namespace kiv::cli::workspace

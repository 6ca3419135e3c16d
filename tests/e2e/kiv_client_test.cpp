// `kiv client` through the built program: binding a conversation, recording
// its progress, the lifecycle events a host writes to standard input, and
// many processes delivering one event at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "process_run.hpp"
#include "store/client/client_binding.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

// Runs the built kiv program as child processes against a throwaway git project and checks exit
// codes, printed output and the rows left in the project's SQLite database. The fixture creates
// and initialises the project before a test body starts. Commands then go through helpers that
// feed a file to standard input, wait for the child and read back its output files, while a
// separate read-only connection looks into the database. Derived fixtures change only the intake
// or the directory name. Order matters inside a test, because each command's writes stay in the
// project and later counts include them.
extern char** environ;

namespace client_e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;

// One message answers three different refusals: an unknown spelling of the client, a conversation
// ID that is too long and one that is blank.
constexpr std::string_view kDialect =
    "invalid input: client must be generic, or a documented native dialect (codex or kimi). Other hosts: use "
    "--client generic and prefix the conversation ID, e.g. --external-session cursor:<native-id>";

// GoogleTest builds a new fixture object for each test, so no test sees the project, database or
// output files of another.
class ClientProject : public ::testing::Test {
 protected:
  // Called from SetUp rather than from a constructor, so a derived fixture's override takes
  // effect. The name must be a single path component, because SetUp creates just one directory
  // level.
  virtual std::string project_name() const { return "p"; }
  // Brings the project under care: by default init's intake of a plan, whose work is INTAKE-001.
  virtual void populate() {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // init process reads the plan.
    std::ofstream(root_ / "PLAN.md") << "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n";
    const ProcessRun accepted = kiv({"init", "--accept"});
    ASSERT_EQ(accepted.exit, 0) << accepted.err;
  }
  // The steps depend on each other: the git repository has to exist before populate runs init.
  // GTEST_SKIP returns from here, so without git neither populate nor the test body runs.
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the path is held in a mutable string and
    // read back from it afterwards.
    std::string templ = (fs::temp_directory_path() / "kiv-client-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // Resolves symbolic links in the temporary path, because tests compare paths printed by the
    // program with root_ as plain text.
    dir_ = fs::canonical(templ);
    root_ = dir_ / project_name();
    // The project sits one level below dir_, so captured output and other scratch files stay out
    // of it, and dir_ itself can serve as a directory outside the project.
    fs::create_directory(root_);
    // Uses spawn directly, since start would run kiv. Any non-zero exit of git counts as git being
    // unavailable.
    if (wait_exit(spawn({"/usr/bin/git", "-C", root_.string(), "init", "-q"}, "/dev/null", dir_ / "out",
                        dir_ / "err")) != 0)
      GTEST_SKIP() << "git is not available";
    populate();
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts `kiv --project <root> args…` with `input` (a file) as standard input.
  pid_t start(std::vector<std::string> args, const fs::path& input, const fs::path& out,
              const fs::path& err) {
    // The global options go ahead of the subcommand: {"init", "--accept"} becomes the binary,
    // --project, the root, init, --accept.
    args.insert(args.begin(), {KIV_BINARY, "--project", root_.string()});
    return spawn(args, input, out, err);
  }
  // Returns as soon as the child is started, so several can run at once; each returned pid still
  // has to be passed to wait_exit. No PATH search takes place, so the first argument must be a
  // path to the program.
  static pid_t spawn(std::vector<std::string> args, const fs::path& input, const fs::path& out,
                     const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // O_TRUNC lets successive runs reuse the same output file without leftovers from a longer
    // earlier answer. These actions take effect in the child, so the test's own descriptors stay
    // as they are.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers lead into args, which therefore has to be walked by reference and stay alive
    // until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Passing environ hands the child the test's current environment, which is how a setenv made
    // before a command reaches kiv. The check is non-fatal because a function returning a value
    // cannot use ASSERT.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Folds both ways of ending into one number, as a shell does: exit 1 gives 1, death by signal 9
  // gives 128 + 9 = 137. A crashed child thus matches neither the 0 nor the 1 that tests expect.
  static int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Runs one command to its end. The three files are shared by successive calls, so the output is
  // copied into the result before the next run truncates it, and concurrent commands must use
  // start with files of their own.
  ProcessRun kiv(std::vector<std::string> args, const std::string& input = "") {
    const fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    // Closed at the end of the statement, so the child finds the whole input. An empty input still
    // creates the file, and the child reads end of file at once.
    std::ofstream(in, std::ios::binary) << input;
    ProcessRun run;
    run.exit = wait_exit(start(std::move(args), in, out, err));
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }
  // For commands expected to succeed. Parsing does not throw here: output that is not JSON gives a
  // discarded value, and the first at() on it throws and fails the test.
  Json kiv_json(std::vector<std::string> args, const std::string& input = "") {
    const ProcessRun run = kiv(std::move(args), input);
    EXPECT_EQ(run.exit, 0) << run.err;
    return Json::parse(run.out, nullptr, false);
  }
  // Delivers an event as a host would, on standard input. --json goes to the front of the list,
  // which start turns into a position after --project and before the subcommand.
  ProcessRun hook(const Json& event, bool json = false, const std::string& client = "codex") {
    std::vector<std::string> args{"client", "hook", "--client", client, "--work", "INTAKE-001"};
    if (json) args.insert(args.begin(), "--json");
    return kiv(args, event.dump());
  }
  // A host's report of one compaction, valid at any time after 1970.
  static Json envelope() {
    // Values that were not measured are present as null rather than left out, and both measurement
    // fields say "unknown" to match.
    return Json::parse(R"({"observation": {"compaction_id": "c1", "sequence": 1, "observed_at": 1,
      "trigger": "automatic", "model": "m", "source": "codex", "measurement_scope": "unknown",
      "measurement_basis": "unknown", "before_tokens": null, "after_tokens": null, "context_window_tokens": null,
      "duration_ms": null, "usage": null}, "policy": {"post_compaction_threshold_percent": 50}})");
  }
  // The session, directory and turn are fixed, so two calls with the same name give identical
  // payloads. The tests of repeated delivery rest on this; a test that needs another conversation
  // overwrites session_id.
  Json event(const std::string& name) const {
    return Json{{"session_id", "s1"}, {"hook_event_name", name}, {"cwd", root_.string()}, {"turn_id", "t1"}};
  }

  // The client event types in revision order, and the rows of one query.
  std::vector<std::string> query(const std::string& sql) const {
    // Opens and closes its own connection per call, so each query sees what finished commands have
    // committed. If the file cannot be opened or the SQL does not prepare, the result is an empty
    // list.
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2((root_ / ".kiv" / "state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        // Just the first column is read, as text, so a count of two comes back as "2". That column
        // must not be NULL, because a string is built from its pointer.
        while (sqlite3_step(statement) == SQLITE_ROW)
          rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
      // The statement has to go before the connection, since sqlite3_close refuses to close while
      // one is outstanding. Finalizing a null statement does nothing.
      sqlite3_finalize(statement);
    }
    // Also reached after a failed open, for which SQLite normally still hands out a handle that
    // must be released.
    sqlite3_close(db);
    return rows;
  }
  std::vector<std::string> client_events() const {
    return query("SELECT event_type FROM events WHERE event_type LIKE 'client.%' ORDER BY project_revision");
  }

  // dir_ is the scratch directory removed at the end; root_ is the project inside it.
  fs::path dir_;
  fs::path root_;
};

// Follows one conversation through its whole life: refused, bound, bound again, claimed for other
// work, ended, and then named as the predecessor of a new one.
TEST_F(ClientProject, BindRefusesDialectsThenBindsOnceAndEndsWithItsSession) {
  // The cases are a capital letter in the client name, an ID one byte over the limit of 512, and
  // an ID of spaces alone. The first pair spells out its type so that the braced list can be
  // deduced.
  for (const auto& [client, session] : {std::pair<std::string, std::string>{"Codex", "s1"},
                                        {"codex", std::string(513, 'x')},
                                        {"codex", "   "}}) {
    const ProcessRun refused =
        kiv({"client", "bind", "--client", client, "--external-session", session, "--work", "INTAKE-001"});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find(kDialect), std::string::npos) << refused.err;
  }
  // The refusals must come before any write, so not even a partial binding is recorded.
  EXPECT_TRUE(client_events().empty());

  // The work ID is deliberately last, so the conflict case below can replace it through back().
  const std::vector<std::string> bind{"client", "bind",   "--client",  "codex", "--external-session",
                                      "s1",     "--work", "INTAKE-001"};
  // `binding` is a reference into `first`, which is therefore kept for the rest of the test.
  const Json first = kiv_json(bind);
  const Json& binding = first.at("binding");
  EXPECT_EQ(binding.at("digest"), "Client attached; unrecorded conversation history is unavailable.");
  EXPECT_EQ(binding.at("client"), "codex");
  EXPECT_EQ(binding.at("context_hash"), first.at("context").at("context_hash"));
  EXPECT_TRUE(first.at("executions").is_array());
  EXPECT_EQ(client_events(), (std::vector<std::string>{"client.bound", "client.updated"}));
  const std::string session = binding.at("session_id");
  // The session's agent ID is the client and the conversation joined by a colon: codex and s1 give
  // codex:s1.
  EXPECT_EQ(query("SELECT agent_id FROM sessions WHERE id='" + session + "'"),
            std::vector<std::string>{"codex:s1"});

  // Repeating the command keeps the session and adds one client.updated, with no second
  // client.bound.
  const Json again = kiv_json(bind);
  EXPECT_EQ(again.at("binding").at("session_id"), session);
  EXPECT_EQ(client_events(), (std::vector<std::string>{"client.bound", "client.updated", "client.updated"}));

  // A conversation stays with the work it was first bound to; a different work ID is refused
  // rather than moving the binding.
  std::vector<std::string> other = bind;
  other.back() = "OTHER-1";
  const ProcessRun conflict = kiv(other);
  EXPECT_EQ(conflict.exit, 1);
  EXPECT_NE(conflict.err.find("client conversation already belongs to different work/session"),
            std::string::npos)
      << conflict.err;

  // Ending a session needs the current project revision, so it is read after the last successful
  // bind.
  const Json listed = kiv_json({"--json", "session", "list"});
  const ProcessRun ended = kiv({"session", "end", "--session", session, "--expected-revision",
                                std::to_string(listed.at("project_revision").get<uint64_t>())});
  ASSERT_EQ(ended.exit, 0) << ended.err;
  // The same command that succeeded twice now fails, because an ended binding is not reopened.
  const ProcessRun after_end = kiv(bind);
  EXPECT_EQ(after_end.exit, 1);
  EXPECT_NE(
      after_end.err.find("this client binding ended; use a new client conversation and bind --from-session "
                         "to continue it"),
      std::string::npos)
      << after_end.err;
  // The intake's work compiles an incomplete context, from which no successor is started.
  const ProcessRun successor = kiv({"client", "bind", "--client", "codex", "--external-session", "s2",
                                    "--work", "INTAKE-001", "--from-session", session});
  EXPECT_NE(successor.err.find("context incomplete: predecessor context could not be recovered"),
            std::string::npos)
      << successor.err;
}

TEST_F(ClientProject, ProgressReplacesOpenLoopsAndShowReadsTheBinding) {
  const std::vector<std::string> identity{"--client", "codex", "--external-session", "s1"};
  // Puts the identity between the subcommand and its own options: {"client", "show"} with an empty
  // tail becomes client show --client codex --external-session s1. head is taken by value, so it
  // can be extended and returned.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), identity.begin(), identity.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Before any bind, show succeeds with a null binding while progress fails: reading tolerates an
  // unbound conversation, recording does not.
  EXPECT_EQ(kiv_json(with({"client", "show"}, {})), Json::parse(R"({"binding": null})"));
  const ProcessRun unbound = kiv(with({"client", "progress"}, {"--next-action", "x"}));
  EXPECT_EQ(unbound.exit, 1);
  EXPECT_NE(unbound.err.find("not found: client binding; bind this conversation first"), std::string::npos)
      << unbound.err;

  kiv_json(with({"client", "bind"}, {"--work", "INTAKE-001"}));
  // Each --open-loop adds one entry, and the stored list keeps the order of the options.
  const Json loops = kiv_json(
      with({"client", "progress"}, {"--next-action", "Write it", "--open-loop", "a", "--open-loop", "b"}));
  EXPECT_EQ(loops.at("binding").at("open_loops"), Json::parse(R"(["a","b"])"));
  EXPECT_EQ(loops.at("binding").at("next_action"), "Write it");
  // Without --open-loop the stored list is left alone, so omitting the option is not the same as
  // emptying the list; that takes --clear-open-loops.
  const Json kept =
      kiv_json(with({"client", "progress"}, {"--next-action", "Then test", "--digest", "Drew"}));
  EXPECT_EQ(kept.at("binding").at("open_loops"), Json::parse(R"(["a","b"])"));
  EXPECT_EQ(kept.at("binding").at("digest"), "Drew");
  const Json cleared =
      kiv_json(with({"client", "progress"}, {"--next-action", "Then test", "--clear-open-loops"}));
  EXPECT_EQ(cleared.at("binding").at("open_loops"), Json::array());
  EXPECT_GT(cleared.at("binding").at("progress_revision").get<uint64_t>(), 0u);
  // Compares the whole object, so show must return exactly what the last progress call reported,
  // its revision included.
  EXPECT_EQ(kiv_json(with({"client", "show"}, {})).at("binding"), cleared.at("binding"));
}

// Repeated Stop payloads are byte for byte the same here, so what decides between a duplicate and
// a new checkpoint is the state stored in between.
TEST_F(ClientProject, HookGivesContextAtSessionStartAndCheckpointsEachDeliveryOnce) {
  // No bind comes first: SessionStart creates the binding itself, which the two client events
  // checked below confirm.
  const ProcessRun started = hook(event("SessionStart"));
  ASSERT_EQ(started.exit, 0) << started.err;
  const Json answer = Json::parse(started.out);
  // Two members mean that, without --json, the answer carries no `kiv` part.
  EXPECT_EQ(answer.size(), 2u) << started.out;
  EXPECT_EQ(answer.at("continue"), true);
  const Json& output = answer.at("hookSpecificOutput");
  EXPECT_EQ(output.at("hookEventName"), "SessionStart");
  const std::string context = output.at("additionalContext");
  EXPECT_NE(context.find("Saved next action: "), std::string::npos) << context;
  EXPECT_NE(context.find("To update continuity, use kiv client progress --client codex --external-session s1 "
                         "--next-action <action>."),
            std::string::npos)
      << context;
  EXPECT_EQ(client_events(), (std::vector<std::string>{"client.bound", "client.updated"}));

  const ProcessRun first = hook(event("Stop"), true);
  ASSERT_EQ(first.exit, 0) << first.err;
  const Json saved = Json::parse(first.out).at("kiv");
  EXPECT_EQ(saved.at("duplicate"), false);
  EXPECT_EQ(saved.at("checkpoint_saved"), true);
  const std::string checkpoint = saved.at("binding").at("checkpoint_id");
  // Counted after the first Stop, so a repeated delivery that wrote any further client event would
  // show.
  const size_t events = client_events().size();
  const ProcessRun second = hook(event("Stop"), true);
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(Json::parse(second.out).at("kiv").at("duplicate"), true);
  EXPECT_EQ(Json::parse(second.out).at("kiv").at("binding"), saved.at("binding"));
  EXPECT_EQ(client_events().size(), events);
  // Without --json the host sees only `continue`.
  const ProcessRun plain = hook(event("Stop"));
  EXPECT_EQ(plain.out, "{\n  \"continue\": true\n}\n");

  // Saving progress makes the next Stop a new delivery although its payload has not changed. The
  // final count of 2 is the first Stop and this one; the two repeats in between added nothing.
  kiv_json({"client", "progress", "--client", "codex", "--external-session", "s1", "--next-action", "Next"});
  const ProcessRun after = hook(event("Stop"), true);
  ASSERT_EQ(after.exit, 0) << after.err;
  const Json later = Json::parse(after.out).at("kiv");
  EXPECT_EQ(later.at("duplicate"), false);
  EXPECT_NE(later.at("binding").at("checkpoint_id"), checkpoint);
  EXPECT_EQ(query("SELECT count(*) FROM checkpoints"), std::vector<std::string>{"2"});
}

// A delivery that saved its checkpoint but died before the receipt: its retry only records the receipt.
TEST_F(ClientProject, ARetryAfterALostReceiptReusesTheDeliveredCheckpoint) {
  // Rebuilds the state after such a loss by hand: a binding exists and a checkpoint carries the
  // delivery's key, but the binding has no record of that delivery.
  const Json bound =
      kiv_json({"client", "bind", "--client", "codex", "--external-session", "s1", "--work", "INTAKE-001"})
          .at("binding");
  const std::string session = bound.at("session_id");
  Json sources = Json::array();
  // json_array makes each row a JSON text, which is parsed back so that it nests as an array and
  // not as a string. The ORDER BY matters because the key is a hash over the serialized list.
  for (const std::string& row : query("SELECT json_array(id,fingerprint,freshness) FROM sources WHERE "
                                      "active=1 ORDER BY domain,locator,id"))
    sources.push_back(Json::parse(row));
  // Takes the highest revision among the session's events, leaving out client and checkpoint
  // events, so neither the bind above nor the checkpoint below shifts the number. COALESCE gives 0
  // when no event remains.
  const uint64_t work_revision =
      std::stoull(query("SELECT COALESCE(MAX(project_revision),0) FROM events WHERE session_id='" + session +
                        "' AND event_type NOT LIKE 'client.%' AND event_type NOT LIKE 'checkpoint.%'")
                      .at(0));
  // Has to match the program's own key input in order and type, since null, 0 and an empty string
  // serialize differently. The comparison with last_delivery_key below fails if either side
  // changes alone.
  const Json parts = Json::array({"codex", "s1", "Stop", "t1", "", nullptr, 0, sources, work_revision});
  const std::string key = kiv::core::hash::sha256_hex(parts.dump());
  const std::string revision = query("SELECT project_revision FROM projects").at(0);
  // Saved through the ordinary session command, so the marker with the key at the start of the
  // digest is what ties this checkpoint to the Stop delivery.
  const Json earlier =
      kiv_json({"--json", "session", "checkpoint", "--session", session, "--context-hash",
                bound.at("context_hash"), "--digest", "[client-delivery:" + key + "] earlier",
                "--next-action", "Go on", "--expected-project-revision", revision});
  const ProcessRun retried = hook(event("Stop"), true);
  ASSERT_EQ(retried.exit, 0) << retried.err;
  const Json receipt = Json::parse(retried.out).at("kiv");
  // Not a duplicate, because no receipt existed yet; still the binding takes the earlier
  // checkpoint's ID and the count stays at 1.
  EXPECT_EQ(receipt.at("duplicate"), false);
  EXPECT_EQ(receipt.at("binding").at("last_delivery_key"), key);
  EXPECT_EQ(receipt.at("binding").at("checkpoint_id"), earlier.at("checkpoint").at("id"));
  EXPECT_EQ(query("SELECT count(*) FROM checkpoints"), std::vector<std::string>{"1"});
}

// Bindings made by bind always carry a context; one another writer stored without it cannot be checkpointed.
TEST_F(ClientProject, AStopForABindingWithoutContextIsRefused) {
  const Json listed = kiv_json({"--json", "session", "list"});
  // The agent is named codex:s9 to fit the conversation s9 that the binding below uses.
  const std::string session =
      kiv_json({"--json", "session", "start", "--agent", "codex:s9", "--provider", "codex", "--model", "m",
                "--work", "INTAKE-001", "--expected-revision",
                std::to_string(listed.at("project_revision").get<uint64_t>())})
          .at("session")
          .at("id");
  {
    // Writes through the store library inside the test process. The enclosing block destroys the
    // store before the hook process opens the same database.
    auto store = kiv::store::opening::open_for_write(root_ / ".kiv" / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    auto project = kiv::store::sources::find_project_by_root(*store, root_);
    ASSERT_TRUE(project) << project.error().display();
    // The context hash is left unset, which is the state under test.
    const kiv::store::client::ClientBinding binding{
        .client = "codex", .external_session = "s9", .session_id = session, .next_action = "Go"};
    auto saved = kiv::store::client::save_client_continuity(*store, project->id, project->project_revision,
                                                            binding, false);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // event() names conversation s1, so the ID has to be replaced for the Stop to reach the binding
  // saved above.
  Json stop = event("Stop");
  stop["session_id"] = "s9";
  const ProcessRun refused = hook(stop);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("client has not loaded an KIV context"), std::string::npos) << refused.err;
  EXPECT_EQ(query("SELECT count(*) FROM checkpoints"), std::vector<std::string>{"0"});
}

// Each refused input must exit with 1, print nothing on standard output and leave no client event
// behind.
TEST_F(ClientProject, HookRefusesEventsItCannotTrust) {
  // dir_ is the parent of the project, so it exists and is refused for its place alone.
  Json outside = event("Stop");
  outside["cwd"] = dir_.string();
  // Event names are matched with their case: SessionStart is known, sessionstart is not.
  Json lower = event("sessionstart");
  // PostCompact is the right event for this member, so the empty object can be refused for its
  // shape alone.
  Json malformed = event("PostCompact");
  malformed["kiv_compaction"] = Json::object();
  // The reverse case: a well-formed envelope attached to the wrong event.
  Json compaction = event("Stop");
  compaction["kiv_compaction"] = envelope();
  struct Case {
    std::string input;
    std::string message;
  };
  // 1048577 is 1 MiB plus one byte. Spaces alone are not valid JSON either, so getting the size
  // message shows that the length is checked before the text is parsed.
  const Case cases[] = {
      {outside.dump(), "rule violation: client event belongs to a different project"},
      {lower.dump(), "operation is not implemented: unsupported client lifecycle event"},
      {std::string(1048577, ' '), "invalid input: client event exceeds 1 MiB"},
      {"{", "invalid input: invalid client event JSON"},
      {malformed.dump(), "invalid input: invalid kiv_compaction host envelope"},
      {compaction.dump(), "invalid input: kiv_compaction is valid only after PostCompact"},
      // A member the host left out is named, whatever the dialect.
      {Json{{"hook_event_name", "Stop"}, {"cwd", root_.string()}}.dump(),
       "invalid input: client event lacks session_id: the host's conversation id (a text of 1 to 512 bytes) "
       "is required"},
      {Json{{"hook_event_name", "Stop"}, {"session_id", "s1"}}.dump(),
       "Io: client event lacks cwd: the host's working directory, inside this project, is required"},
      {Json{{"hook_event_name", "Stop"}, {"session_id", "s1"}, {"cwd", (root_ / "gone").string()}}.dump(),
       "Io: client event cwd " + (root_ / "gone").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    // Goes through kiv rather than hook, because some of the inputs are not JSON values that could
    // be dumped.
    const ProcessRun refused = kiv({"client", "hook", "--client", "codex", "--work", "INTAKE-001"}, c.input);
    EXPECT_EQ(refused.exit, 1) << c.message;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
  EXPECT_TRUE(client_events().empty());

  // A payload of exactly 1 MiB is read; a subdirectory is inside the project; null means no envelope.
  Json accepted = event("Stop");
  fs::create_directory(root_ / "sub");
  accepted["cwd"] = (root_ / "sub").string();
  accepted["kiv_compaction"] = nullptr;
  std::string text = accepted.dump();
  // Whitespace after a JSON value is legal, so padding changes the size and not the meaning. A
  // text of 200 bytes gets 1048376 spaces and ends at exactly 1048576.
  text.append(1048576 - text.size(), ' ');
  const ProcessRun read = kiv({"client", "hook", "--client", "codex", "--work", "INTAKE-001"}, text);
  EXPECT_EQ(read.exit, 0) << read.err;
}

TEST_F(ClientProject, EightProcessesDeliveringOneStopSaveOneCheckpoint) {
  // Without this binding a Stop would save no checkpoint at all, and the test could not tell one
  // winner from none.
  kiv_json({"client", "bind", "--client", "codex", "--external-session", "s1", "--work", "INTAKE-001"});
  const fs::path input = dir_ / "stop.json";
  // All children can share this file, because each opens it itself and so has its own read
  // position.
  std::ofstream(input) << event("Stop").dump();
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    // Separate output files are needed: every start truncates the files it is given, so shared
    // ones would lose another child's output.
    const std::string n = std::to_string(i);
    pids.push_back(start({"client", "hook", "--client", "codex", "--work", "INTAKE-001"}, input,
                         dir_ / ("out" + n), dir_ / ("err" + n)));
  }
  // Waiting begins only after all eight are started, so they may overlap. The order of waiting
  // does not matter, since an ended child keeps its status until it is collected. Those that save
  // nothing must still exit with 0.
  for (size_t i = 0; i < pids.size(); ++i)
    EXPECT_EQ(wait_exit(pids[i]), 0) << slurp(dir_ / ("err" + std::to_string(i)));
  EXPECT_EQ(query("SELECT count(*) FROM checkpoints"), std::vector<std::string>{"1"});
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE event_type='client.checkpointed'"),
            std::vector<std::string>{"1"});
  // SQLite answers with the single row "ok" when it finds no damage, so this also checks the file
  // after the competing writes.
  EXPECT_EQ(query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Covers the preview, the write, a repeated write, merging into an existing file and the refusals,
// in that order, because the later parts start from the files the earlier ones left.
TEST_F(ClientProject, InstallPreviewsThenMergesCodexHooksOnce) {
  const std::vector<std::string> install{"client", "install", "--client", "codex", "--work", "INTAKE-001"};
  // Without --accept the command only shows what it would write, so the .codex directory must not
  // exist afterwards.
  const Json preview = kiv_json(install);
  EXPECT_FALSE(fs::exists(root_ / ".codex"));
  EXPECT_EQ(preview.at("installed"), false);
  EXPECT_EQ(preview.at("activation_verified"), false);
  EXPECT_EQ(preview.at("path"), (root_ / ".codex" / "hooks.json").string());
  const Json& hooks = preview.at("configuration").at("hooks");
  // Six entries here and six names looked up below together mean that no other event is hooked.
  ASSERT_EQ(hooks.size(), 6u);
  for (const auto& [name, timeout] : {std::pair<std::string, int>{"SessionStart", 15},
                                      {"PreCompact", 15},
                                      {"PostCompact", 15},
                                      {"Stop", 15},
                                      {"SessionEnd", 3},
                                      {"Interrupt", 3}}) {
    // Each event holds one group with one hook in it, so a handler entered twice would fail at one
    // of the two size checks.
    ASSERT_EQ(hooks.at(name).size(), 1u) << name;
    const Json& entries = hooks.at(name).at(0).at("hooks");
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries.at(0).at("timeout"), timeout) << name;
    EXPECT_EQ(entries.at(0).at("statusMessage"), "KIV work continuity");
    EXPECT_EQ(entries.at(0).at("type"), "command");
    // Codex would cut the working context at 2,500 tokens; the hook keeps to 10,000.
    if (name == "SessionStart")
      EXPECT_EQ(entries.at(0).at("additionalContextLimit"), 10000);
    else
      EXPECT_FALSE(entries.at(0).contains("additionalContextLimit")) << name;
  }

  std::vector<std::string> accept = install;
  accept.push_back("--accept");
  EXPECT_EQ(kiv_json(accept).at("installed"), true);
  const std::string written = slurp(root_ / ".codex" / "hooks.json");
  // The file must hold exactly the previewed configuration. Accepting again leaves its bytes
  // unchanged, so the command recognises its own hooks instead of appending them a second time.
  EXPECT_EQ(Json::parse(written), preview.at("configuration"));
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(kiv_json(accept).at("configuration"), preview.at("configuration"));
  EXPECT_EQ(slurp(root_ / ".codex" / "hooks.json"), written);
  EXPECT_EQ(slurp(root_ / ".codex" / "config.toml"),
            "# Project-local Codex configuration; review KIV hooks in /hooks.\n");

  // Another tool's member and hooks stay; a hooks field that is not an object is refused.
  std::ofstream(root_ / ".codex" / "hooks.json", std::ios::trunc) << R"({"other": 1, "hooks": {"Stop": []}})";
  // The foreign member `other` survives, and the empty Stop list ends with one handler while the
  // five absent events are added.
  const Json merged = kiv_json(accept).at("configuration");
  EXPECT_EQ(merged.at("other"), 1);
  EXPECT_EQ(merged.at("hooks").size(), 6u);
  EXPECT_EQ(merged.at("hooks").at("Stop").size(), 1u);
  // Each document breaks a different level: the hooks field, the root, one event's handlers, and
  // the JSON syntax. The file is compared afterwards because a refused install must leave it byte
  // for byte as it was.
  for (const auto& [document, message] :
       {std::pair<std::string, std::string>{R"({"hooks": []})", "hooks field must be an object"},
        {"[1]", "hooks configuration must be an object"},
        {R"({"hooks": {"Stop": {}}})", "hook event handlers must be arrays"},
        {"{", "existing hooks.json is invalid; preserve and fix it before installation"}}) {
    std::ofstream(root_ / ".codex" / "hooks.json", std::ios::trunc) << document;
    const ProcessRun refused = kiv(accept);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(root_ / ".codex" / "hooks.json"), document);
  }
  std::vector<std::string> kimi = install;
  // Index 3 is the value after --client, and index 5 further down is the value after --work. Both
  // commands lack --accept, so an unsupported client or unknown work is refused at the preview
  // already.
  kimi[3] = "kimi";
  const ProcessRun unsupported = kiv(kimi);
  EXPECT_EQ(unsupported.exit, 1);
  EXPECT_NE(unsupported.err.find("operation is not implemented: automatic L2 installation currently supports "
                                 "Codex only"),
            std::string::npos)
      << unsupported.err;
  std::vector<std::string> missing = install;
  missing[5] = "NOPE-1";
  const ProcessRun not_found = kiv(missing);
  EXPECT_EQ(not_found.exit, 1);
  EXPECT_NE(not_found.err.find("not found: WorkItem NOPE-1"), std::string::npos) << not_found.err;
}

// Codex checks each answer against a closed schema per event: after PostCompact it takes no hook
// output (SessionStart of source "compact" gives that context), at Interrupt not even `continue`.
TEST_F(ClientProject, CodexReadsAnswersItsSchemasAdmitWhileJsonAndGenericKeepTheirShape) {
  // Binds s1 first, so the Interrupt below has a binding to checkpoint.
  ASSERT_EQ(hook(event("SessionStart")).exit, 0);
  const std::string continues = "{\n  \"continue\": true\n}\n";
  const ProcessRun compacted = hook(event("PostCompact"));
  ASSERT_EQ(compacted.exit, 0) << compacted.err;
  EXPECT_EQ(compacted.out, continues);
  const ProcessRun interrupted = hook(event("Interrupt"));
  ASSERT_EQ(interrupted.exit, 0) << interrupted.err;
  EXPECT_EQ(interrupted.out, "{}\n");
  // The empty answer to Interrupt concerns the output alone: the checkpoint is still recorded as
  // the latest client event.
  EXPECT_EQ(client_events().back(), "client.checkpointed");

  // With --json the same Codex events get the full shape back, hook output and `continue`
  // included.
  const Json full = Json::parse(hook(event("PostCompact"), true).out);
  EXPECT_EQ(full.at("hookSpecificOutput").at("hookEventName"), "PostCompact");
  EXPECT_TRUE(full.contains("kiv"));
  EXPECT_EQ(Json::parse(hook(event("Interrupt"), true).out).at("continue"), true);
  // The generic client needs a SessionStart of its own, since its conversation host:g1 is separate
  // from the Codex one.
  Json generic = event("SessionStart");
  generic["session_id"] = "host:g1";
  ASSERT_EQ(hook(generic, false, "generic").exit, 0);
  generic["hook_event_name"] = "PostCompact";
  // Without --json, a generic PostCompact still receives hook output, where Codex got only
  // `continue`.
  const Json context = Json::parse(hook(generic, false, "generic").out);
  EXPECT_EQ(context.at("hookSpecificOutput").at("hookEventName"), "PostCompact");
  generic["hook_event_name"] = "Interrupt";
  EXPECT_EQ(hook(generic, false, "generic").out, continues);
}

// A checkpoint event of a conversation that was never started, such as a Codex run that only
// ends, binds nothing, starts no session and saves no checkpoint.
TEST_F(ClientProject, ACheckpointOfAConversationThatNeverStartedWritesNothing) {
  // Both values are read after the fixture's init, so any difference at the end must come from the
  // hook deliveries.
  const std::vector<std::string> revision = query("SELECT project_revision FROM projects");
  const std::vector<std::string> sessions = query("SELECT count(*) FROM sessions");
  for (const char* name : {"SessionEnd", "Stop", "PreCompact", "Interrupt"}) {
    Json never = event(name);
    never["session_id"] = "never-started";
    const ProcessRun answered = hook(never, true);
    ASSERT_EQ(answered.exit, 0) << name << ": " << answered.err;
    // Comparing the whole answer shows that the event is accepted with a null binding rather than
    // refused, and that the host may go on.
    EXPECT_EQ(Json::parse(answered.out),
              Json::parse(R"({"continue": true, "kiv": {"binding": null, "checkpoint_saved": false,
                              "duplicate": false}})"))
        << name;
  }
  // An unchanged project revision is the broadest of the three checks.
  EXPECT_EQ(query("SELECT project_revision FROM projects"), revision);
  EXPECT_EQ(query("SELECT count(*) FROM sessions"), sessions);
  EXPECT_TRUE(client_events().empty());
}

// No SessionStart comes first: PostCompact is answered with context on a fresh conversation,
// unlike the checkpoint events tested above.
TEST_F(ClientProject, PostCompactRecordsTheCompactionOnceAndGuidesTheAgent) {
  Json compacted = event("PostCompact");
  compacted["kiv_compaction"] = envelope();
  // The loop value doubles as the expected answer: false for the first delivery, true for the
  // repeat of the same envelope.
  for (bool again : {false, true}) {
    const ProcessRun run = hook(compacted, true);
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json answer = Json::parse(run.out);
    const Json& compaction = answer.at("kiv").at("compaction");
    // The guidance belongs in the text given to the agent, not in the compaction record, and it is
    // repeated even when the compaction was already recorded.
    EXPECT_FALSE(compaction.contains("guidance")) << compaction;
    EXPECT_EQ(compaction.at("already_recorded"), again);
    EXPECT_NE(answer.at("hookSpecificOutput")
                  .at("additionalContext")
                  .get<std::string>()
                  .find("\nAction guidance: "),
              std::string::npos);
  }
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE event_type='client.compaction_observed'"),
            std::vector<std::string>{"1"});
}

// A context over its budget fails, and the binding does not record it as delivered.
TEST_F(ClientProject, ContextOverItsBudgetIsNeitherPrintedNorSaved) {
  // Next action and open loops are stored without complaint; the budget is applied only when a
  // context is to be delivered.
  std::vector<std::string> progress{"client", "progress",      "--client", "codex", "--external-session",
                                    "s1",     "--next-action", "Go"};
  std::string loop;
  // The numbered words come to 30 + 360 + 4500 + 6000 = 10890 bytes, cut to 8000 by the resize.
  // Four such loops make 32000 bytes of text that hardly repeats itself within a loop.
  for (int i = 0; i < 2000; ++i) loop += "w" + std::to_string(i) + " ";
  loop.resize(8000);
  for (int i = 0; i < 4; ++i) progress.insert(progress.end(), {"--open-loop", loop});
  kiv_json({"client", "bind", "--client", "codex", "--external-session", "s1", "--work", "INTAKE-001"});
  kiv_json(progress);
  // Taken after bind and progress, so equality at the end means the failed SessionStart added no
  // client event.
  const std::vector<std::string> before = client_events();
  const ProcessRun refused = hook(event("SessionStart"));
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("context budget exceeded: required "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(", budget 10000"), std::string::npos) << refused.err;
  EXPECT_EQ(client_events(), before);
}

// A ledger and a rules source whose work A-1 compiles a complete context, which a resume needs.
class LedgerClientProject : public ClientProject {
 protected:
  // Replaces the plan intake, so INTAKE-001 does not come from here and tests on this fixture name
  // A-1 instead.
  void populate() override {
    std::ofstream(root_ / "work.yaml") << "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\n"
                                          "work_items:\n  A-1: {title: One, status: ready, goals: [G-1], "
                                          "acceptance: [Works], next_action: Start}\n";
    std::ofstream(root_ / "RULES.md") << "# Be kind {severity=soft scope=project}\nAlways.\n";
    std::ofstream(root_ / "m.toml")
        << "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = "
           "\"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
           "[[sources]]\ndomain = \"rules\"\nrole = \"primary\"\npath = "
           "\"RULES.md\"\nadapter = \"markdown-rules-v1\"\n";
    // The manifest path is relative while the child keeps the test's own working directory, so it
    // is found by way of --project.
    const ProcessRun accepted = kiv({"init", "--manifest", "m.toml", "--accept"});
    ASSERT_EQ(accepted.exit, 0) << accepted.err;
  }
};

// Goes through the ways a bind can get its session: named outright, left over from an earlier
// attempt, or started as the successor of another.
TEST_F(LedgerClientProject, BindChoosesAnExplicitResumedOrOrphanSession) {
  // Read afresh for each use, because starting or ending a session moves the project on and an
  // older number would no longer be the current one.
  const auto revision = [&] {
    return std::to_string(kiv_json({"--json", "session", "list"}).at("project_revision").get<uint64_t>());
  };
  const auto start_session = [&](const std::string& agent) {
    return kiv_json({"--json", "session", "start", "--agent", agent, "--provider", "p", "--model", "m",
                     "--work", "A-1", "--expected-revision", revision()})
        .at("session")
        .at("id")
        .get<std::string>();
  };
  // Returns the raw run instead of parsed JSON, as several of these binds are expected to fail.
  const auto bind = [&](const std::string& conversation, std::vector<std::string> more) {
    std::vector<std::string> line{"client",     "bind",   "--client", "generic", "--external-session",
                                  conversation, "--work", "A-1"};
    line.insert(line.end(), more.begin(), more.end());
    return kiv(line);
  };
  const std::string own = start_session("someone");
  const ProcessRun both = bind("host:a", {"--session", own, "--from-session", own});
  EXPECT_NE(both.err.find("choose a bound session or a predecessor, not both"), std::string::npos)
      << both.err;
  // A session named explicitly is taken although its agent is "someone" and not generic:host:a.
  const ProcessRun explicit_bind = bind("host:a", {"--session", own});
  ASSERT_EQ(explicit_bind.exit, 0) << explicit_bind.err;
  EXPECT_EQ(Json::parse(explicit_bind.out).at("binding").at("session_id"), own);

  // The one session an earlier attempt left is taken up; two are ambiguous.
  const std::string orphan = start_session("generic:host:b");
  // The leftover session is found by its agent ID, which is the client and conversation joined:
  // generic and host:b give generic:host:b.
  const ProcessRun taken = bind("host:b", {});
  ASSERT_EQ(taken.exit, 0) << taken.err;
  EXPECT_EQ(Json::parse(taken.out).at("binding").at("session_id"), orphan);
  // Two sessions with the same agent ID leave no rule for choosing, so the bind stops and asks for
  // an explicit one.
  start_session("generic:host:c");
  start_session("generic:host:c");
  EXPECT_NE(bind("host:c", {}).err.find("multiple orphan client sessions; bind an explicit session"),
            std::string::npos);

  // An ended conversation goes on in a new one, resumed from its session.
  kiv_json({"session", "end", "--session", own, "--expected-revision", revision()});
  // The predecessor has ended, yet the bind succeeds because it starts a new session under the new
  // conversation's agent ID and does not revive the old one.
  const ProcessRun resumed = bind("host:d", {"--from-session", own});
  ASSERT_EQ(resumed.exit, 0) << resumed.err;
  const std::string successor = Json::parse(resumed.out).at("binding").at("session_id");
  EXPECT_NE(successor, own);
  EXPECT_EQ(query("SELECT agent_id FROM sessions WHERE id='" + successor + "'"),
            std::vector<std::string>{"generic:host:d"});
}

// A project whose root needs quoting: a space and a single quote.
class QuotedClientProject : public ClientProject {
 protected:
  std::string project_name() const override { return "it's a p"; }
};

// Codex runs a project's hooks only once the project is trusted and each hook approved, and skips
// them silently otherwise: the install says how, writes nothing of the user's Codex configuration,
// and the doctor names installed hooks that never delivered an event.
TEST_F(QuotedClientProject, InstallSaysHowToSwitchHooksOnAndDoctorNamesThemUntilTheyRun) {
  const fs::path home = dir_ / "home", codex_home = dir_ / "codex-home";
  // Both start empty and must still be empty after the install, which proves that nothing was
  // written to the user's side.
  fs::create_directory(home);
  fs::create_directory(codex_home);
  // Copied into a string at once, because the pointer from getenv need not survive the setenv that
  // follows.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CODEX_HOME", codex_home.c_str(), 1);
  // The child inherits the two variables set just above; HOME is put back directly afterwards, so
  // later commands run with the usual one.
  const Json installed =
      kiv_json({"client", "install", "--client", "codex", "--work", "INTAKE-001", "--accept"});
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("CODEX_HOME");
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_TRUE(fs::is_empty(codex_home));
  const std::string next = installed.at("next_action");
  for (const std::string& step :
       {"Trust " + root_.string() + " in Codex", std::string("trust_level = \"trusted\""),
        std::string("approve the six KIV hooks"),
        std::string("non-interactive runs always skip unreviewed hooks"),
        std::string("kiv client show --client codex")})
    EXPECT_NE(next.find(step), std::string::npos) << step << " in " << next;

  // A correct install is no problem of the project: the finding informs, and
  // the doctor passes.
  const auto hook_findings = [&] {
    // Runs the doctor anew on each call and reduces a matching finding to its severity and object,
    // such as "info INTAKE-001". Exit 0 and `ok` are checked every time, so the finding must never
    // fail the doctor.
    const ProcessRun run = kiv({"--json", "doctor"});
    EXPECT_EQ(run.exit, 0) << run.out << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_TRUE(report.at("ok").get<bool>());
    std::vector<std::string> found;
    for (const Json& finding : report.at("findings"))
      if (finding.at("code") == "client_hooks_never_delivered")
        found.push_back(finding.at("severity").get<std::string>() + " " +
                        finding.at("object_id").get<std::string>());
    return found;
  };
  EXPECT_EQ(hook_findings(), std::vector<std::string>{"info INTAKE-001"});
  // A conversation bound by hand is no delivery of the hooks.
  kiv_json({"client", "bind", "--client", "codex", "--external-session", "s0", "--work", "INTAKE-001"});
  // The finding depends on a delivered event, not on the existence of a binding, so the manual
  // bind of s0 leaves it in place.
  EXPECT_EQ(hook_findings(), std::vector<std::string>{"info INTAKE-001"});
  // One delivered SessionStart is enough to clear the finding.
  EXPECT_EQ(hook(event("SessionStart")).exit, 0);
  EXPECT_TRUE(hook_findings().empty());
}

TEST_F(QuotedClientProject, InstalledCommandAnswersSessionStartThroughSh) {
  // Here the project path contains a single quote, so the stored command works only if the install
  // quoted it for the shell.
  kiv_json({"client", "install", "--client", "codex", "--work", "INTAKE-001", "--accept"});
  const Json hooks = Json::parse(slurp(root_ / ".codex" / "hooks.json"));
  const std::string command = hooks.at("hooks").at("SessionStart").at(0).at("hooks").at(0).at("command");
  // Inside single quotes sh has no escape, so a quote is written by closing, adding an escaped
  // quote and reopening: it's becomes 'it'\''s'.
  EXPECT_NE(command.find("'\\''"), std::string::npos) << command;
  const fs::path in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
  std::ofstream(in) << event("SessionStart").dump();
  // Uses spawn and not start, so nothing is added to the line: the stored command has to name the
  // program, the project and the work by itself.
  const int exit = wait_exit(spawn({"/bin/sh", "-c", command}, in, out, err));
  ASSERT_EQ(exit, 0) << slurp(err);
  const Json answer = Json::parse(slurp(out));
  EXPECT_EQ(answer.at("continue"), true);
  EXPECT_EQ(answer.at("hookSpecificOutput").at("hookEventName"), "SessionStart");
}

}  // namespace

}  // namespace client_e2e

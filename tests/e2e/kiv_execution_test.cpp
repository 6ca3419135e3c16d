// `kiv execution run` with real processes: the detached worker, the command it
// supervises, its logs and result file, the probe it answers and the records
// `execution show` reads back. Every wait is a bounded poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_run.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that a started
// program gets the environment of the test.
extern char** environ;

namespace execution_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;

// Reads `fd` to its end, or until `deadline`; false when the end did not come in time.
bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    // The time left is worked out anew on each turn, so the deadline bounds the whole read and not
    // each wait. Less than a millisecond is cut to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Both a timeout (0) and an interrupted wait (-1) go back to the deadline check, which alone
    // decides when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A read error ends the stream just as an end of file does. A connection reset by the peer
    // therefore returns true with whatever had arrived by then.
    if (n <= 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Runs a program with both output streams on pipes, as `kiv … | cat` does: the
// run is over only when every process holding the pipes has let go of them,
// so a worker that inherited one would hold the caller up to `limit`.
ProcessRun run_piped(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
  // makes at 1 and 2 do not carry the flag, so these are the only ones it holds.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> words;
  // posix_spawn wants pointers to non-const characters but does not change the strings. The
  // pointers borrow from argv, which outlives the call, and the list has to end with a null
  // pointer.
  for (const auto& a : argv) words.push_back(const_cast<char*>(a.c_str()));
  words.push_back(nullptr);
  pid_t pid = 0;
  ProcessRun run;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, words.data(), environ);
  // The write ends held here are closed as soon as the child has its copies. While this process
  // kept one open, the reads below could not reach the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  // One deadline serves both streams, so the limit covers the two reads together and not each of
  // them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  EXPECT_TRUE(read_to_end(out_pipe[0], run.out, deadline)) << "standard output stayed open";
  EXPECT_TRUE(read_to_end(err_pipe[0], run.err, deadline)) << "standard error stayed open";
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gets the shell's form of exit code, 128 plus the signal: SIGKILL,
  // which is 9, gives 137.
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A Git project brought under care by init, with one session working on its intake work.
class ExecutionProject : public ::testing::Test {
 protected:
  // The steps build on each other: init needs the Git project and its plan, and the session start
  // must name the revision that session list reports after init. A failed assertion or a skip here
  // keeps the test body from running, but TearDown still follows.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string. dir_ is set only once that has worked and stays empty otherwise, which TearDown
    // checks before it removes anything.
    std::string templ = (fs::temp_directory_path() / "kiv-exec-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // The path is made canonical because a test compares it as text with the command line of the
    // worker.
    root_ = fs::canonical(dir_) / "p";
    fs::create_directory(root_);
    const ProcessRun git = run_piped({"/usr/bin/git", "-C", root_.string(), "init", "-q"});
    if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
    std::ofstream(root_ / "PLAN.md") << "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n";
    const ProcessRun accepted = kiv({"init", "--accept"});
    ASSERT_EQ(accepted.exit, 0) << accepted.err;
    const ProcessRun status = kiv({"--json", "session", "list"});
    ASSERT_EQ(status.exit, 0) << status.err;
    const uint64_t revision = Json::parse(status.out).at("project_revision").get<uint64_t>();
    const ProcessRun started =
        kiv({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
             "INTAKE-001", "--expected-revision", std::to_string(revision)});
    ASSERT_EQ(started.exit, 0) << started.err;
    session_ = Json::parse(started.out).at("session").at("id").get<std::string>();
  }

  void TearDown() override {
    // A command left running by a failed check is not left behind.
    for (pid_t pid : commands_) ::kill(pid, SIGKILL);
    // With an error code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  ProcessRun kiv(std::vector<std::string> args) {
    args.insert(args.begin(), {KIV_BINARY, "--project", root_.string()});
    return run_piped(args);
  }

  // The "--" keeps options of the command, such as the -c of sh, apart from those of kiv. When kiv
  // fails, its error text comes back under "error", so a test that expects a refusal can compare
  // the message.
  Json run_command(const std::string& key, std::vector<std::string> command, int expected_exit = 0) {
    std::vector<std::string> line = {"execution", "run",       "--session", session_, "--key",
                                     key,         "--purpose", "P",         "--"};
    line.insert(line.end(), command.begin(), command.end());
    const ProcessRun run = kiv(line);
    EXPECT_EQ(run.exit, expected_exit) << run.err;
    return run.exit == 0 ? Json::parse(run.out) : Json{{"error", run.err}};
  }

  Json show(const std::string& id) {
    const ProcessRun shown = kiv({"execution", "show", id});
    EXPECT_EQ(shown.exit, 0) << shown.err;
    return Json::parse(shown.out).at("execution");
  }

  // The execution once `done` holds for it, or its last state after five seconds.
  Json await(const std::string& id, const std::function<bool(const Json&)>& done) {
    // The state is read at least once, and the last one read is returned even when `done` never
    // held, so the caller has to check the state it gets.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Json execution = show(id);
    while (!done(execution) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      execution = show(id);
    }
    return execution;
  }

  // A command that exits with a code other than 0 or is killed ends as "failed", so both final
  // states stop the wait.
  Json await_end(const std::string& id) {
    return await(id, [](const Json& e) { return e.at("state") == "failed" || e.at("state") == "succeeded"; });
  }

  fs::path folder(const std::string& id) const { return root_ / ".kiv" / "executions" / id; }

  fs::path dir_;
  fs::path root_;
  std::string session_;
  // Process ids of supervised commands that a test expects to run for long. They belong to the
  // worker and not to this process, so TearDown kills them without waiting for them.
  std::vector<pid_t> commands_;
};

// The answer of the worker at `port` to a probe, empty when it closed without one.
std::string probe_with(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // MSG_NOSIGNAL turns a write to a connection the worker has already closed into an error.
  // Without it SIGPIPE would end the test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  // Only the sending side is shut, so the worker sees the end of the request while its answer can
  // still come back.
  std::string answer;
  // A refused probe has to be closed by the worker within the three seconds. A connection left
  // open fails here, even though the answer would be empty too.
  EXPECT_TRUE(read_to_end(fd, answer, std::chrono::steady_clock::now() + 3s));
  ::close(fd);
  return answer;
}

std::string probe(uint16_t port, const std::string& execution_id, const std::string& nonce) {
  return probe_with(port, Json{{"execution_id", execution_id}, {"nonce", nonce}}.dump());
}

// The reply of run still shows "registered", since it does not wait for the command. The outcome
// is polled for, and the same key is then tried with the same command, with another command and
// with an external execution.
TEST_F(ExecutionProject, RunSupervisesTheCommandOncePerKeyAndRecordsItsEnd) {
  const Json first = run_command("K", {"sh", "-c", "echo hi; exit 3"});
  EXPECT_EQ(first.at("created"), true);
  EXPECT_EQ(first.at("dispatch_requested"), true);
  EXPECT_TRUE(first.at("dispatch_error").is_null());
  EXPECT_EQ(first.at("execution").at("state"), "registered");
  EXPECT_EQ(
      first.at("note"),
      "Use execution show to read the recorded outcome. Repeating a key never starts a second command.");
  const std::string id = first.at("execution").at("id");

  const Json ended = await_end(id);
  EXPECT_EQ(ended.at("state"), "failed");
  EXPECT_EQ(ended.at("exit_code"), 3);
  EXPECT_TRUE(ended.at("signal").is_null());
  EXPECT_EQ(ended.at("receipt"), ".kiv/executions/" + id + "/result.json");

  const std::string result = slurp(folder(id) / "result.json");
  // Compact, with the members in their fixed order.
  EXPECT_EQ(result, nlohmann::ordered_json::parse(result).dump());
  // The opening brace, the quoted name, the colon and the quote that opens the value make 17
  // characters (1 + 14 + 1 + 1), so this pins execution_id as the first member.
  EXPECT_EQ(result.substr(0, 17), "{\"execution_id\":\"");
  for (const char* key : {"\"nonce\":", "\"finished_at\":",
                          "\"success\":false,\"exit_code\":3,\"signal\":null,"
                          "\"error\":null}"})
    EXPECT_NE(result.find(key), std::string::npos) << key << " in " << result;
  EXPECT_LT(result.find("\"nonce\""), result.find("\"finished_at\""));
  EXPECT_EQ(slurp(folder(id) / "stdout.log"), "hi\n");
  EXPECT_EQ(slurp(folder(id) / "stderr.log"), "");
  EXPECT_FALSE(fs::exists(folder(id) / "result.pending"));
  EXPECT_EQ(slurp(root_ / ".kiv/executions/.gitignore"), "*\n");

  const Json again = run_command("K", {"sh", "-c", "echo hi; exit 3"});
  EXPECT_EQ(again.at("created"), false);
  EXPECT_EQ(again.at("dispatch_requested"), false);
  EXPECT_EQ(again.at("execution").at("state"), "failed");
  // The folder also holds .gitignore, which is no directory and adds 0. One directory after two
  // runs with the same key shows that the repeat started nothing new.
  size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(root_ / ".kiv/executions")) folders += entry.is_directory();
  EXPECT_EQ(folders, 1u);

  // The same key with another command must fail with exit code 1, so run_command returns the error
  // text and not an execution.
  const Json other = run_command("K", {"sh", "-c", "exit 0"}, 1);
  EXPECT_EQ(other.at("error"),
            "SourceConflict: source fingerprint conflict: operation key belongs to different work, branch or "
            "intent; use a new key for a new operation\n");

  // An external execution on the same key is another operation; on a key of its own it is recorded once.
  auto register_key = [&](const std::string& key) {
    return kiv({"execution", "register", "--session", session_, "--key", key, "--purpose", "P", "--reference",
                "ci:42"});
  };
  EXPECT_EQ(register_key("K").err, other.at("error"));
  const ProcessRun registered = register_key("ext");
  ASSERT_EQ(registered.exit, 0) << registered.err;
  EXPECT_EQ(Json::parse(registered.out).at("created"), true);
  EXPECT_EQ(Json::parse(registered.out).at("outcome_verified"), false);
  EXPECT_EQ(Json::parse(register_key("ext").out).at("created"), false);

  const ProcessRun listed = kiv({"execution", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  const Json executions = Json::parse(listed.out).at("executions");
  // The two entries are the run under "K" and the external one under "ext": neither the repeats
  // nor the refused requests left an entry. The size is asserted because the elements are indexed
  // next.
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].at("id"), id);
  EXPECT_EQ(executions[1].at("intent").at("executor"), "external");

  const ProcessRun inspected = kiv({"execution", "inspect", id});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(Json::parse(inspected.out).at("observation").at("state"), "failed");
  EXPECT_EQ(Json::parse(inspected.out).at("side_effects_performed"), false);
}

// A host's report on an external execution is recorded once per request key,
// read back by that key and shown beside the execution; a report with a
// member it does not know is refused whole.
TEST_F(ExecutionProject, AHostReportOfAnExternalExecutionIsRecordedOnce) {
  const ProcessRun registered = kiv({"execution", "register", "--session", session_, "--key", "ext",
                                     "--purpose", "P", "--reference", "ci:42"});
  ASSERT_EQ(registered.exit, 0) << registered.err;
  const std::string id = Json::parse(registered.out).at("execution").at("id").get<std::string>();
  Json report = {{"version", 1},        {"request_key", "r1"},       {"execution_id", id},
                 {"host_id", "ci"},     {"host_work_key", "w"},      {"native_session", "n"},
                 {"agent_id", "a"},     {"origin", "host_observed"}, {"phase", "succeeded"},
                 {"observed_at", 1000}, {"summary", "tests pass"}};
  // The two files differ only in the member "note", which is added after the first is written, so
  // the refusal of extra.json can come from nothing else.
  std::ofstream(root_ / "report.json") << report.dump();
  report["note"] = "x";
  std::ofstream(root_ / "extra.json") << report.dump();
  auto revision = [&] {
    return Json::parse(kiv({"--json", "session", "list"}).out).at("project_revision").get<uint64_t>();
  };
  const uint64_t before = revision();
  auto send = [&](const std::string& file) {
    // The file name is the project's, not the working directory's.
    return kiv({"execution", "report", "--input", file, "--expected-revision", std::to_string(revision())});
  };

  // The faulty report goes first and carries the same request key. That the good one is then still
  // "created", at before + 1, shows that the refusal recorded nothing and used up no revision.
  const ProcessRun refused = send("extra.json");
  EXPECT_EQ(refused.exit, 1);
  EXPECT_TRUE(
      refused.err.starts_with("InvalidInput: invalid input: invalid external execution report JSON\n"
                              "  Member: /note\n"))
      << refused.err;
  const ProcessRun first = send("report.json");
  ASSERT_EQ(first.exit, 0) << first.err;
  const Json recorded = Json::parse(first.out);
  EXPECT_EQ(recorded.at("created"), true);
  EXPECT_EQ(recorded.at("receipt_recorded"), true);
  EXPECT_EQ(recorded.at("validation_basis"), "host_supplied_report");
  EXPECT_EQ(recorded.at("project_revision"), before + 1);
  // The helper reads the revision anew, so the repeat names the current one. It is answered from
  // the existing record and leaves the project at before + 1.
  const ProcessRun again = send("report.json");
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(Json::parse(again.out).at("created"), false);
  EXPECT_EQ(revision(), before + 1);

  const Json status = Json::parse(kiv({"execution", "report-status", "--key", "r1"}).out);
  EXPECT_EQ(status.at("found"), true);
  EXPECT_EQ(status.at("event").at("id"), recorded.at("event").at("id"));
  const ProcessRun shown = kiv({"execution", "show", id});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out).at("external_report").at("id"), recorded.at("event").at("id"));
  // The report says "succeeded", yet the state of the execution stays "registered": the claim of
  // the host is shown beside the record and does not change it.
  EXPECT_EQ(Json::parse(shown.out).at("execution").at("state"), "registered");
}

TEST_F(ExecutionProject, AMissingProgramEndsWithTheSpawnFailure) {
  // run itself succeeds, because the program is started by the worker after the reply. The failure
  // therefore appears in the record, with no exit code since no command ever ran.
  const Json run = run_command("missing", {"kiv-test-no-such-program"});
  const Json ended = await_end(run.at("execution").at("id"));
  EXPECT_EQ(ended.at("state"), "failed");
  EXPECT_EQ(ended.at("error"), "command spawn failed (NotFound)");
  EXPECT_TRUE(ended.at("exit_code").is_null());
}

TEST_F(ExecutionProject, TheWorkerOutlivesTheCallerAnswersItsProbeAndRecordsAKill) {
  // The command sleeps for 30 seconds, so a run that waited for it could not return within the 10
  // allowed here.
  const auto before = std::chrono::steady_clock::now();
  const Json run = run_command("long", {"sleep", "30"});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "run waited for its command";
  const std::string id = run.at("execution").at("id");

  const Json running = await(id, [](const Json& e) { return e.at("state") == "running"; });
  ASSERT_EQ(running.at("state"), "running") << running.dump();
  const Json& worker = running.at("worker");
  const pid_t child = worker.at("child_pid").get<pid_t>();
  // Noted at once, so that the sleeping command is killed even if an assertion further down leaves
  // the test early.
  commands_.push_back(child);

  std::string cmdline = slurp("/proc/" + std::to_string(worker.at("pid").get<int>()) + "/cmdline");
  // The kernel ends each argument in cmdline with a null byte, the last one too, which is why the
  // expected text closes with a space.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_TRUE(cmdline.ends_with(" --project " + root_.string() + " execution worker " + id + " ")) << cmdline;

  const uint16_t port = worker.at("port").get<uint16_t>();
  // Reads withhold the supervisor's nonce; the probe needs it, so it is taken
  // from the journal in the store as only the supervisor's own reads see it.
  EXPECT_EQ(worker.at("nonce"), "[sensitive content withheld]");
  const ProcessRun journal =
      run_piped({"/usr/bin/sqlite3", (root_ / ".kiv" / "state.db").string(),
                 "SELECT json_extract(payload_json,'$.execution.worker.nonce') FROM events WHERE "
                 "json_extract(payload_json,'$.execution.id')='" +
                     id + "' AND event_type='execution.running'"});
  ASSERT_EQ(journal.exit, 0) << journal.err;
  const std::string nonce = journal.out.substr(0, journal.out.find('\n'));
  ASSERT_EQ(nonce.size(), 26u) << journal.out;
  // Only the last character changes, and it is sure to differ: a nonce ending in 7 gets 0, one
  // ending in 0 gets 1. Length and form stay valid, so the probe is turned away for the value
  // alone.
  const std::string other_nonce = nonce.substr(0, 25) + (nonce.back() == '0' ? "1" : "0");
  EXPECT_EQ(probe(port, id, other_nonce), "");
  const std::string answer = probe(port, id, nonce);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer, nlohmann::ordered_json::parse(answer).dump());
  EXPECT_EQ(Json::parse(answer).at("child_pid"), child);
  EXPECT_EQ(Json::parse(answer).size(), 5u) << answer;
  // Anything but the two identifiers is closed on in silence.
  const Json asked = {{"execution_id", id}, {"nonce", nonce}};
  Json third = asked;
  third["extra"] = 1;
  EXPECT_EQ(probe_with(port, third.dump()), "");
  std::string padded = asked.dump();
  // The spaces go in before the closing brace, so the text remains valid JSON with the same two
  // members. A request of 100 bytes gets 1949 spaces and reaches 2049, which leaves its length as
  // the only reason to refuse it.
  padded.insert(padded.size() - 1, std::string(2049 - padded.size(), ' '));
  EXPECT_EQ(probe_with(port, padded), "");

  // The signal goes to the command and not to the worker, which has to survive it to record the
  // end. The record then holds signal 9 in place of an exit code.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  const Json killed = await_end(id);
  EXPECT_EQ(killed.at("state"), "failed");
  EXPECT_EQ(killed.at("signal"), 9);
  EXPECT_TRUE(killed.at("exit_code").is_null());
  EXPECT_TRUE(killed.at("error").is_null());

  // A worker started again by hand finds the execution done and changes nothing.
  const ProcessRun again = kiv({"execution", "worker", id});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, "");
  // The whole record is compared, so a second worker that altered a single member of it would be
  // noticed.
  EXPECT_EQ(show(id), killed);
}

}  // namespace

}  // namespace execution_e2e

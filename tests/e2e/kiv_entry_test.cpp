// Runs the built `kiv` as a user would and checks what it prints where, and
// its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evidence_fixture.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kiv-e2e-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Stdout { File, Closed, BrokenPipe };

// `argv0` is what the program sees as its own path.
ProcessRun run_program(const std::string& program, const std::string& argv0,
                       const std::vector<std::string>& args, Stdout stdout_kind = Stdout::File) {
  TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  switch (stdout_kind) {
    case Stdout::File:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stdout::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stdout::BrokenPipe:
      EXPECT_EQ(pipe(pipe_fds), 0);
      close(pipe_fds[0]);  // nobody will ever read
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProcessRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_kind == Stdout::File) run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

ProcessRun kiv(const std::vector<std::string>& args) {
  return run_program(KIV_BINARY, KIV_BINARY, args);
}

enum class Expect { Empty, Exact, Prefix, Contains };

struct Stream {
  Expect how;
  std::string text = {};

  void check(const std::string& actual, const char* name) const {
    switch (how) {
      case Expect::Empty:
        EXPECT_EQ(actual, "") << name;
        break;
      case Expect::Exact:
        EXPECT_EQ(actual, text) << name;
        break;
      case Expect::Prefix:
        EXPECT_TRUE(actual.starts_with(text)) << name << ":\n" << actual;
        break;
      case Expect::Contains:
        EXPECT_NE(actual.find(text), std::string::npos) << name << ":\n" << actual;
        break;
    }
  }
};

struct Case {
  std::vector<std::string> args;
  int exit;
  Stream out;
  Stream err;
};

const Stream kNothing{Expect::Empty};
const std::string kRootHelpStart = "Persistent work state";
const std::string kSecretRefusal =
    "{\"code\":\"RuleViolation\",\"message\":\"rule violation: sensitive command arguments are not "
    "accepted\"}\n";

void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string line = "kiv";
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const ProcessRun run = kiv(c.args);
    EXPECT_EQ(run.exit, c.exit);
    c.out.check(run.out, "stdout");
    c.err.check(run.err, "stderr");
  }
}

TEST(KivEntry, RootHelpVersionAndSecretScreen) {
  check_cases({
      {{}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--json"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--project", "x"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--json", "--help"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"help"}, 0, {Expect::Prefix, kRootHelpStart}, kNothing},
      {{"--version"}, 0, {Expect::Exact, "kiv 0.5.1\n"}, kNothing},
      {{"status", "--version"}, 2, kNothing, {Expect::Contains, "--version"}},
      {{"--help", "password=hunter2"}, 1, kNothing, {Expect::Exact, kSecretRefusal}},
      {{"status", "--goal", "password=hunter2", "--bogus"}, 1, kNothing, {Expect::Exact, kSecretRefusal}},
      {{"status", "--help"}, 0, {Expect::Contains, "--page-size <PAGE_SIZE>"}, kNothing},
  });
  // The program's own path is screened too.
  TempDir dir;
  const auto link = dir.path() / "password=hunter2";
  fs::create_symlink(KIV_BINARY, link);
  const ProcessRun run = run_program(link.string(), link.string(), {"--version"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kSecretRefusal);
}

TEST(KivEntry, RootHelpListsGlobalsThenEveryCommandInOrder) {
  const ProcessRun run = kiv({});
  ASSERT_EQ(run.exit, 0);
  EXPECT_TRUE(run.out.ends_with("\n"));
  EXPECT_LT(run.out.find("--project <PROJECT>"), run.out.find("--json"));
  const char* commands[] = {"runtime",  "organization", "batch",    "host",      "document", "capabilities",
                            "init",     "intake",       "client",   "execution", "recovery", "source",
                            "status",   "ready",        "work",     "session",   "evidence", "decision",
                            "artifact", "context",      "object",   "event",     "search",   "proposal",
                            "branch",   "doctor",       "workspace"};
  size_t last = 0;
  for (const char* name : commands) {
    const auto at = run.out.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(KivEntry, UnknownCommandsAndStatusViewChecks) {
  const std::string not_implemented = "Unsupported: operation is not implemented: ";
  check_cases({
      {{"frob", "a", "b"}, 1, kNothing, {Expect::Exact, not_implemented + "frob a b\n"}},
      {{"--json", "frob", "a", "b"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"Unsupported\",\"message\":\"operation is not implemented: frob a b\"}\n"}},
      {{"frob", "--json"}, 1, kNothing, {Expect::Exact, not_implemented + "frob --json\n"}},
      {{"status", "--queue", "current", "--view", "summary"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --queue requires --view action\n"}},
      {{"status", "--view", "full", "--work", "W"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: scope selectors require --view action or summary\n"}},
      {{"status", "--view", "full", "--queue", "current"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --queue requires --view action\n"}},
      {{"--json", "status", "--view", "full", "--goal", "G"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"InvalidInput\",\"message\":\"invalid input: scope selectors require --view action or "
        "summary\"}\n"}},
      {{"ready", "--limit", "0"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: ready limit must be 1..100\n"}},
      {{"ready", "--limit", "101"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: ready limit must be 1..100\n"}},
  });
  // Lines that pass the view checks reach the handler, which finds no project here.
  TempDir empty;
  const std::string project = fs::canonical(empty.path()).string();
  const Stream not_initialized{Expect::Prefix, "Project organization: NotInitialized\n"};
  const Stream unavailable{Expect::Prefix, "SourceUnavailable: source unavailable: " + project + "/.kiv: "};
  check_cases({
      {{"--project", project, "status", "--view", "full", "--branch", "B"}, 1, not_initialized, unavailable},
      {{"--project", project, "status", "--queue", "ready", "--offset", "+7", "--page-size", "100"},
       1,
       not_initialized,
       unavailable},
      {{"--project", project, "status", "--queue", "waiting"}, 1, not_initialized, unavailable},
      {{"status", "--json", "--project", project + "/missing"},
       1,
       kNothing,
       {Expect::Prefix, "{\"code\":\"Io\",\"message\":\"" + project + "/missing: "}},
  });
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the one JSON member `"key": value` of a pretty JSON text as written,
// up to the end of its line; a test needs no JSON reader for scalar members.
std::string member_line(const std::string& json, const std::string& key) {
  const std::string needle = "\n  \"" + key + "\": ";
  const auto at = json.find(needle);
  if (at == std::string::npos) return "<absent>";
  const auto start = at + needle.size();
  std::string value = json.substr(start, json.find('\n', start) - start);
  if (value.ends_with(",")) value.pop_back();
  return value;
}

TEST(KivStatus, AProjectThatCannotBeOpenedPrintsItsOrganizationGapAndFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string code;
    std::string error;  // the start of the report's message
    std::string gap;
  };
  const Case cases[] = {
      {"no runtime directory", [](const fs::path&) {}, "SourceUnavailable",
       "source unavailable: ", "not_initialized"},
      {"runtime directory without a store",
       [](const fs::path& root) { fs::create_directories(root / ".kiv"); }, "NotFound",
       "not found: KIV database; initialize first", "not_initialized"},
      {"manifest without a store",
       [](const fs::path& root) {
         write_file(root / ".kiv" / "project.toml", "[project]\nname = \"demo\"\n");
       },
       "NotFound", "not found: KIV database; initialize first", "source_unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path());
    const ProcessRun run = kiv({"--project", dir.path().string(), "--json", "status"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(member_line(run.out, "ok"), "false");
    EXPECT_EQ(member_line(run.out, "total"), "null");
    EXPECT_NE(run.out.find("\"code\": \"" + c.gap + "\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"target\": \"project\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"error\": {\n    \"code\": \"" + c.code + "\",\n    \"message\": \"" + c.error),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.err.starts_with("{\"code\":\"" + c.code + "\",\"message\":\"" + c.error)) << run.err;
  }
}

TEST(KivStatus, SourceShaIsRefusedBeforeAnythingIsPrinted) {
  check_cases({
      {{"status", "--source-sha", "abc"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
      {{"status", "--view", "full", "--source-sha", std::string(41, 'a')},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
  });
}

// A project as init leaves it: a manifest, its ledger and a store. An empty
// file is an empty SQLite database, which the refreshing open brings to the
// current schema and fills from the ledger.
const std::string kStatusLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: in_progress, goals: [G-1], acceptance: [Works], next_action: Go on}\n"
    "  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n"
    "  A-3: {title: Three, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

class StatusProject {
 public:
  explicit StatusProject(const std::string& ledger = kStatusLedger) {
    root_ = fs::canonical(dir_.path());
    write_file(root_ / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
               "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write_file(root_ / "work.yaml", ledger);
    write_file(root_ / ".kiv" / "state.db", "");
  }
  std::string project() const { return root_.string(); }
  const fs::path& root() const { return root_; }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", project()});
    return kiv(args);
  }

 private:
  TempDir dir_;
  fs::path root_;
};

TEST(KivStatus, FullViewOfARealProject) {
  StatusProject project;
  const ProcessRun run = kiv({"--project", project.project(), "status", "--view", "full", "--json"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(member_line(run.out, "total"), "3");
  EXPECT_NE(run.out.find("\n  \"counts\": {\n    \"in_progress\": 1,\n    \"ready\": 2\n  },\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(member_line(run.out, "current_total"), "1");
  EXPECT_EQ(member_line(run.out, "next_action"), "\"Go on\"");
  EXPECT_EQ(member_line(run.out, "freshness_basis"), "\"source_refresh\"");
  EXPECT_EQ(member_line(run.out, "read_only"), "false");
  EXPECT_EQ(member_line(run.out, "ok"), "true");
  EXPECT_TRUE(run.out.ends_with("}\n"));

  const ProcessRun cached =
      kiv({"--project", project.project(), "--json", "status", "--view", "full", "--cached"});
  ASSERT_EQ(cached.exit, 0) << cached.err;
  EXPECT_EQ(member_line(cached.out, "freshness_basis"), "\"last_recorded_source_state\"");
  EXPECT_EQ(member_line(cached.out, "read_only"), "true");
  EXPECT_EQ(member_line(cached.out, "source_refresh_performed"), "false");
  EXPECT_NE(cached.out.find("\"source_refresh_revision\": null"), std::string::npos) << cached.out;

  const ProcessRun text = kiv({"--project", project.project(), "status", "--view", "full"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Project: demo\nRevision: ")) << text.out;
  EXPECT_NE(text.out.find("\nWork: 3 total; 2 ready; 1 not selectable\nCurrent: A-1 — One\n"),
            std::string::npos)
      << text.out;
}

TEST(KivBranch, CreateThenSwitchOnARealProject) {
  StatusProject project;
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const uint64_t revision = std::stoull(member_line(status.out, "project_revision"));
  const auto at = [](uint64_t r) { return std::to_string(r); };

  const ProcessRun created = kiv({"--project", project.project(), "branch", "create", "feature", "--actor",
                                  "a", "--reason", "r", "--expected-revision", at(revision)});
  ASSERT_EQ(created.exit, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with("Created work branch: feature (")) << created.out;
  EXPECT_TRUE(created.out.ends_with("\nRevision: " + at(revision + 1) +
                                    "\nCreation leaves the current work branch selected.\n"))
      << created.out;

  const ProcessRun stale = kiv({"--project", project.project(), "branch", "switch", "feature", "--actor", "a",
                                "--reason", "r", "--expected-revision", at(revision)});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");

  const ProcessRun switched = kiv({"--project", project.project(), "branch", "switch", "feature", "--actor",
                                   "a", "--reason", "r", "--expected-revision", at(revision + 1)});
  ASSERT_EQ(switched.exit, 0) << switched.err;
  EXPECT_TRUE(switched.out.starts_with("Selected work branch: feature\nRevision: " + at(revision + 2) + "\n"))
      << switched.out;
}

TEST(KivStatus, ActionAndSummaryViewsOfARealProject) {
  StatusProject project;
  const ProcessRun action = kiv({"--project", project.project(), "status"});
  ASSERT_EQ(action.exit, 0) << action.err;
  EXPECT_EQ(action.err, "");
  EXPECT_TRUE(
      action.out.starts_with("Project: demo | 3 selected\nContinue: 1 | Claimable: 2 | Waiting: 0 | "
                             "Blocked: 0\nNext: "))
      << action.out;
  EXPECT_NE(action.out.find("\n  current: A-1 — Go on\n"), std::string::npos) << action.out;

  const ProcessRun summary = kiv({"--project", project.project(), "status", "--view", "summary"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  EXPECT_TRUE(
      summary.out.starts_with("Project: demo | 3 selected | 1 active | 2 ready | 1 not selectable\nNext: "
                              "\"Go on\"\n"))
      << summary.out;

  const ProcessRun page =
      kiv({"--project", project.project(), "--json", "status", "--queue", "ready", "--page-size", "1"});
  ASSERT_EQ(page.exit, 0) << page.err;
  EXPECT_NE(page.out.find("\n  \"page\": {\n    \"has_more\": true,"), std::string::npos) << page.out;
}

TEST(KivStatus, AnIncompleteProjectionPrintsTheViewThenFailsStale) {
  StatusProject project;
  ASSERT_EQ(kiv({"--project", project.project(), "status", "--view", "full"}).exit, 0);
  write_file(project.root() / "work.yaml", "work_items: [\n");
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    std::vector<std::string> args = {"--project", project.project(), "--json", "status", "--view", "full"};
    if (cached) args.push_back("--cached");
    const ProcessRun run = kiv(args);
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(member_line(run.out, "ok"), "false");
    EXPECT_EQ(
        run.err,
        "{\"code\":\"SourceStale\",\"message\":\"source is stale: source refresh incomplete; run source "
        "reindex or use --json to inspect source_issues\"}\n");
  }
}

TEST(KivReady, TwelveReadyItemsShowTheFirstTenAndAskForALargerLimit) {
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  for (int i = 10; i < 22; ++i) {
    ledger += "  R-" + std::to_string(i) +
              ": {title: Item, status: ready, goals: [G-1], acceptance: [Works], "
              "next_action: Start}\n";
  }
  ledger += "  B-1: {title: Busy, status: in_progress, goals: [G-1], acceptance: [Works]}\n";
  StatusProject project(ledger);
  const ProcessRun text = kiv({"--project", project.project(), "ready"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_TRUE(
      text.out.starts_with("Claim queue only. Use kiv status for current continuation and waits.\n"
                           "Ready: 12; not selectable: 1; revision: "))
      << text.out;
  EXPECT_NE(text.out.find("\nR-19 Item\n  Next: Start\nBlocking reasons: {\"status_not_selectable\":1}\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(text.out.ends_with("\nShowing 10 of 12; increase --limit for more.\n")) << text.out;

  const ProcessRun json = kiv({"--project", project.project(), "--json", "ready", "--cached"});
  ASSERT_EQ(json.exit, 0) << json.err;
  EXPECT_EQ(member_line(json.out, "ready_total"), "12");
  EXPECT_EQ(member_line(json.out, "blocked_total"), "1");
  EXPECT_EQ(member_line(json.out, "truncated"), "true");
  EXPECT_EQ(member_line(json.out, "read_only"), "true");
  EXPECT_TRUE(json.out.ends_with("\n}\n"));
}

TEST(KivWork, ShowPrintsTheItemAndGraphPrintsJsonUnasked) {
  StatusProject project(
      "work_items:\n"
      "  A-1: {title: One, status: ready, acceptance: [Works], depends_on: [A-2], evidence: [out/log.txt]}\n"
      "  A-2: {title: Two, status: completed}\n");
  const ProcessRun text = kiv({"--project", project.project(), "work", "show", "A-1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("A-1 \u2014 One\nStatus: ready; ready: true; revision: ")) << text.out;
  EXPECT_NE(text.out.find("\nSummary: One\nBlocker: none\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nAcceptance:\n- Works\nDependencies: 1; decisions: 0; evidence: 1\n"),
            std::string::npos)
      << text.out;
  EXPECT_TRUE(
      text.out.ends_with("\nEvidence: out/log.txt\n  A-1/evidence/out/log.txt: unknown / unknown; "
                         "source SHA: unknown; missing bindings: "
                         "[\"sha256\",\"source_sha\",\"command\",\"verified_at\"]\n"))
      << text.out;

  check_cases({
      {{"--project", project.project(), "work", "show", "A-1", "--source-sha", std::string(39, 'a')},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --source-sha requires a full source SHA\n"}},
      {{"--project", project.project(), "work", "graph", "--limit", "0"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: graph limit must be 1..1000 and roots at most 100\n"}},
  });

  const ProcessRun graph = kiv({"--project", project.project(), "work", "graph", "--root", "A-1"});
  ASSERT_EQ(graph.exit, 0) << graph.err;
  EXPECT_TRUE(graph.out.starts_with("{\n  \"affected\": ")) << graph.out;
  EXPECT_EQ(member_line(graph.out, "ok"), "true");
  EXPECT_EQ(member_line(graph.out, "graph_valid"), "true");
  EXPECT_TRUE(graph.out.ends_with("\n}\n"));
}

TEST(KivWork, CreatePreviewsAcceptsReplaysAndReportsItsReceipt) {
  StatusProject project;
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const std::vector<std::string> create = {"--project", project.project(), "--json",        "work", "create",
                                           "--title",   "New work",        "--request-key", "req-1"};
  const ProcessRun preview = kiv(create);
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  EXPECT_FALSE(fs::exists(project.root() / ".kiv" / "mutations" / "work-create-x"));

  std::vector<std::string> accept = {
      "--project", project.project(),     "work",  "create",   "--title",
      "New work",  "--request-key",       "req-1", "--accept", "--expected-preview",
      fingerprint, "--expected-revision", revision};
  const ProcessRun accepted = kiv(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.starts_with("Work creation: \"completed\"\nWork key: \"WORK-")) << accepted.out;
  EXPECT_NE(accepted.out.find("\nReceipt: \".kiv/mutations/work-create-"), std::string::npos) << accepted.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("New work"), std::string::npos);

  // The same request again replays its receipt; the status reads it without writing.
  const ProcessRun replay = kiv(accept);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  EXPECT_EQ(replay.out, accepted.out);
  const ProcessRun inspected =
      kiv({"--project", project.project(), "--json", "work", "create-status", "--key", "req-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"after\"");
  const ProcessRun missing = kiv({"--project", project.project(), "work", "create-recover", "--key", "none",
                                  "--expected-revision", "1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: creation receipt\n");

  accept[5] = "Other title";
  const ProcessRun other = kiv(accept);
  EXPECT_EQ(other.exit, 1);
  EXPECT_NE(other.err.find("request_key already belongs to different creation content"), std::string::npos)
      << other.err;
}

// An accept that stops after its receipt (here at a read-only ledger) exits 1 pending; the
// status shows the ledger still at its before bytes, and create-recover finishes it.
TEST(KivWork, CreateRecoverFinishesAPendingCreation) {
  StatusProject project;
  const ProcessRun status = project.run({"--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const ProcessRun preview =
      project.run({"--json", "work", "create", "--title", "New work", "--request-key", "req-1"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  const std::string before = slurp(project.root() / "work.yaml");

  fs::permissions(project.root() / "work.yaml", fs::perms::owner_read | fs::perms::group_read);
  const ProcessRun pending =
      project.run({"work", "create", "--title", "New work", "--request-key", "req-1", "--accept",
                   "--expected-preview", fingerprint, "--expected-revision", revision});
  EXPECT_EQ(pending.exit, 1);
  EXPECT_TRUE(pending.out.starts_with("Work creation: \"pending_recovery\"\n")) << pending.out;
  EXPECT_EQ(pending.err, "RuleViolation: rule violation: ledger is read-only\n");
  EXPECT_EQ(slurp(project.root() / "work.yaml"), before);
  fs::permissions(project.root() / "work.yaml", fs::perms::owner_read | fs::perms::owner_write);

  const ProcessRun inspected = project.run({"--json", "work", "create-status", "--key", "req-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(member_line(inspected.out, "phase"), "\"prepared\"");
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"before\"");
  const ProcessRun recovered =
      project.run({"work", "create-recover", "--key", "req-1", "--expected-revision", revision});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_TRUE(recovered.out.starts_with("Work creation: \"completed\"\nWork key: \"WORK-")) << recovered.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("New work"), std::string::npos);
}

TEST(KivDocument, ChangePreviewsThenAcceptsANewDraft) {
  StatusProject project;
  write_file(project.root() / ".kiv" / "project.toml",
             "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
             "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
             "[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
             "\"markdown-directory-v1\"\n");
  write_file(project.root() / "adr" / ".keep.md", "");
  write_file(project.root() / "draft.json",
             R"({"version":1,"request_key":"d-1","change":{"operation":"create_draft","path":"adr/0001.md",)"
             R"("title":"Use a queue","body":"Why.\n"}})");
  write_file(project.root() / "bad.json", R"({"version":1,"change":{}})");
  const ProcessRun status = kiv({"--project", project.project(), "--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;

  const ProcessRun bad = kiv({"--project", project.project(), "document", "change", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(
      bad.err,
      "InvalidInput: invalid input: document JSON requires version, request_key and a supported change\n"
      "  Member: /change/operation\n  Expected: a required member\n");
  write_file(project.root() / "big.json", std::string(6291457, ' '));
  const ProcessRun big = kiv({"--project", project.project(), "document", "change", "--input", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_EQ(big.err, "InvalidInput: invalid input: source exceeds 6291456 byte read cap\n");
  const ProcessRun text_preview =
      kiv({"--project", project.project(), "document", "change", "--input", "draft.json"});
  ASSERT_EQ(text_preview.exit, 0) << text_preview.err;
  EXPECT_EQ(text_preview.out, "Document change: \"preview\"\n");

  const ProcessRun preview =
      kiv({"--project", project.project(), "--json", "document", "change", "--input", "draft.json"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string needle = "\"fingerprint\": \"";
  const auto at = preview.out.find(needle);
  ASSERT_NE(at, std::string::npos) << preview.out;
  const std::string fingerprint = preview.out.substr(at + needle.size(), 71);
  EXPECT_FALSE(fs::exists(project.root() / "adr" / "0001.md"));

  // An accept the runtime refuses after recording its receipt prints that outcome and still fails;
  // status reads it, and one recovery finishes it.
  const std::vector<std::string> accept = {
      "--project", project.project(),     "document", "change",
      "--input",   "draft.json",          "--accept", "--expected-preview",
      fingerprint, "--expected-revision", revision};
  fs::permissions(project.root() / "adr",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const ProcessRun refused = kiv(accept);
  fs::permissions(project.root() / "adr", fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "Document change: \"pending_recovery\"\n");
  EXPECT_EQ(refused.err, "RuleViolation: rule violation: document directory is read-only\n");
  const ProcessRun pending = kiv({"--project", project.project(), "document", "status", "--key", "d-1"});
  ASSERT_EQ(pending.exit, 0) << pending.err;
  EXPECT_EQ(pending.out, "Document change: \"pending_recovery\"\n");
  const ProcessRun recovered = kiv({"--project", project.project(), "document", "recover", "--key", "d-1",
                                    "--expected-revision", revision});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "Document change: \"completed\"\n");

  const ProcessRun accepted = kiv(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "Document change: \"completed\"\n");
  EXPECT_NE(slurp(project.root() / "adr" / "0001.md").find("status: proposed"), std::string::npos);
  const ProcessRun inspected =
      kiv({"--project", project.project(), "--json", "document", "status", "--key", "d-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"after\"");
}

// Request files read through each command's own road, as a user hands them
// over: a case that reads gets past the reader (whatever the project then
// says), a refused one gets that command's one fixed message.
TEST(KivInput, RequestFilesReadThroughTheirCommandsRoads) {
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  const std::string ulid = "01HZX3V8K9Q2M4N6P7R8S9T0S1";
  const std::string actor = R"({"host":"kiv-cli","subject":"me","origin":"human"})";
  const std::string creation = "creation JSON requires version, request_key, title and optional source_id";
  const std::string host = "host JSON requires version, request_key, actor, reason and one supported change";
  const std::string organization =
      "organization JSON requires version, request_key, actor, reason, source_id, source_fingerprint, "
      "mapping "
      "and values";
  const std::string batch = "batch JSON requires version, request_key and a supported change";
  const std::string reads;  // the reader took it
  auto host_with = [&](const std::string& actor_text, const std::string& change) {
    return R"({"version":1,"request_key":"h","actor":)" + actor_text + R"(,"reason":"r","change":)" + change +
           "}";
  };
  const std::string host_fields =
      R"({"operation":"fields","kind":"work_item","target":"A-3","source_fingerprint":"fp","fields":{}})";
  auto batch_with = [&](const std::string& change) {
    return R"({"version":1,"request_key":"b","actor":)" + actor + R"(,"reason":"r","change":)" + change + "}";
  };
  auto ledger_with = [&](const std::string& operation, const std::string& id = "") {
    return batch_with(R"({"kind":"ledger","source_id":")" + (id.empty() ? ulid : id) +
                      R"(","source_fingerprint":"fp","operations":[)" + operation + "]}");
  };
  // An import whose field value nests to `levels` in all, counting the request as the first.
  auto nested_import = [&](size_t levels) {
    const size_t arrays = levels - 5;
    return ledger_with(R"({"operation":1,"external_key":"k","title":"t","duplicate":"fail","fields":{"x":)" +
                       std::string(arrays, '[') + std::string(arrays, ']') + "}}");
  };
  const std::string org_keys = R"("reason":"r","values":{},"mapping":{},"source_fingerprint":"fp",)"
                               R"("source_id":")" +
                               ulid + R"(","actor":)" + actor + R"(,"request_key":"o","version":1)";
  struct Road {
    std::string name;
    std::vector<std::string> command;
    std::string text;
    std::string refused;  // empty: it reads
  };
  const std::vector<Road> roads = {
      {"creation as an array", {"work", "create"}, R"([1,"k","t"])", reads},
      {"creation fields null",
       {"work", "create"},
       R"({"version":1,"request_key":"k","title":"t","fields":null})",
       creation},
      {"creation over 64 KiB",
       {"work", "create"},
       std::string(65537, ' '),
       "source exceeds 65536 byte read cap"},
      {"host origin as a map",
       {"host", "preview"},
       host_with(R"({"host":"e","subject":"s","origin":{"human":null}})", host_fields),
       reads},
      {"host actor of two", {"host", "preview"}, host_with(R"(["h","s"])", host_fields), host},
      {"host no_change", {"host", "preview"}, host_with(actor, R"({"operation":"no_change"})"), host},
      {"host tag by position",
       {"host", "preview"},
       host_with(actor, R"({"operation":0,"kind":"work_item",)"
                        R"("target":"A-3","source_fingerprint":"fp",)"
                        R"("fields":{}})"),
       host},
      {"host nested edit kind by position",
       {"host", "preview"},
       host_with(actor, R"({"operation":"document","change":{"operation":"edit","source_id":")" + ulid +
                            R"(","source_fingerprint":"fp","edit":{"kind":1,"before":"a","after":"b"}}})"),
       reads},
      {"organization keys in any order", {"organization", "preview"}, "{" + org_keys + "}", reads},
      {"organization as eight values",
       {"organization", "preview"},
       R"([1,"o",)" + actor + R"(,"r",")" + ulid + R"(","fp",{},{}])",
       reads},
      {"organization with a ninth key",
       {"organization", "preview"},
       "{" + org_keys + R"(,"note":"n"})",
       organization},
      {"ledger change as an array",
       {"batch", "change"},
       batch_with(R"(["ledger",")" + ulid + R"(","fp",[]])"),
       reads},
      {"related change as an array", {"batch", "change"}, batch_with(R"(["related",[]])"), reads},
      {"kind by position",
       {"batch", "change"},
       batch_with(R"({"kind":0,"source_id":")" + ulid + R"(","source_fingerprint":"fp","operations":[]})"),
       batch},
      {"a second kind",
       {"batch", "change"},
       batch_with(R"({"kind":"ledger","source_id":")" + ulid +
                  R"(","source_fingerprint":"fp","operations":[],)"
                  R"("kind":"ledger"})"),
       batch},
      {"note in a ledger change",
       {"batch", "change"},
       batch_with(R"({"kind":"ledger","source_id":")" + ulid +
                  R"(","source_fingerprint":"fp","operations":[],"note":"n"})"),
       batch},
      {"a 25-character source id", {"batch", "change"}, ledger_with("", ulid.substr(1)), batch},
      {"nested operation 1 is an import",
       {"batch", "change"},
       ledger_with(R"({"operation":1,"external_key":"k","title":"t","duplicate":"fail"})"),
       reads},
      {"nested operation 3", {"batch", "change"}, ledger_with(R"({"operation":3,"target":"A-1"})"), batch},
      {"127 levels", {"batch", "change"}, nested_import(127), reads},
      {"128 levels", {"batch", "change"}, nested_import(128), batch},
  };
  write_file(project.root() / "fields.json",
             R"({"version":1,"request_key":"f","title":"t","fields":{"summary":"a","summary":"b"}})");
  const ProcessRun later = project.run({"--json", "work", "create", "--input", "fields.json"});
  ASSERT_EQ(later.exit, 0) << later.err;
  EXPECT_EQ(nlohmann::json::parse(later.out)["preview"]["plan"]["request"]["fields"],
            nlohmann::json({{"summary", "b"}}))
      << later.out;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    write_file(project.root() / "request.json", road.text);
    std::vector<std::string> argv = road.command;
    argv.insert(argv.end(), {"--input", "request.json"});
    const ProcessRun run = project.run(argv);
    if (road.refused.empty()) {
      EXPECT_NE(run.exit, 2) << run.err;
      EXPECT_EQ(run.err.find("JSON requires"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find("read cap"), std::string::npos) << run.err;
    } else {
      // The command's one message, then where a value that is JSON went wrong.
      EXPECT_EQ(run.exit, 1);
      EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1),
                "InvalidInput: invalid input: " + road.refused + "\n");
    }
  }
}

TEST(KivEntry, UsageErrorsExitTwoAsJsonOnlyWhenJsonPrecedesDoubleDash) {
  const Stream parser_text{Expect::Prefix, "error: "};
  const Stream json_report{Expect::Prefix, "{\"code\":\"InvalidInput\",\"message\":\"invalid input: "};
  check_cases({
      {{"status", "--queue", "all", "--page-size", "0"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--page-size", "101"}, 2, kNothing, parser_text},
      {{"status", "--offset", "3"}, 2, kNothing, parser_text},
      {{"status", "--page-size", "3"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "-1"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "0x10"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--offset", "18446744073709551616"}, 2, kNothing, parser_text},
      {{"status", "--view", "Full"}, 2, kNothing, parser_text},
      {{"status", "--queue", "all", "--queue", "ready"}, 2, kNothing, parser_text},
      {{"status", "--cached=true"}, 2, kNothing, parser_text},
      {{"ready", "--limit", "-1"}, 2, kNothing, parser_text},
      {{"--project", "", "status"}, 2, kNothing, parser_text},
      {{"status", "--bogus", "--json"}, 2, kNothing, json_report},
      {{"--json", "status", "--bogus"}, 2, kNothing, json_report},
      {{"status", "--bogus", "--", "--json"}, 2, kNothing, parser_text},
      {{"work"}, 2, kNothing, {Expect::Prefix, "Read one work item"}},
      {{"--json", "work"}, 2, kNothing, json_report},
      {{"work", "--project", "x"}, 2, kNothing, {Expect::Contains, "requires a subcommand"}},
      {{"runtime", "nope"}, 2, kNothing, parser_text},
  });
  // One line of JSON, whatever the parser's text holds.
  const ProcessRun run = kiv({"status", "--bogus", "--json"});
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
}

TEST(KivEntry, ReadSourceRecordOnboardingExecutionRuntimeAndWorkspaceLines) {
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const Stream usage{Expect::Prefix, "error: "};
  // The working folder is no project.
  const Stream unopened{Expect::Prefix, "SourceUnavailable: "};
  const TempDir no_project;  // a folder that holds no project
  check_cases({
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--", "tool", "--json"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: "}},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "tool"}, 2, kNothing, usage},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--"}, 2, kNothing, usage},
      {{"--project", "R", "execution", "worker", ulid},
       1,
       kNothing,
       {Expect::Exact, "Io: R: No such file or directory (os error 2)\n"}},
      {{"event", "history", "--work", "W", "--source", "S"}, 2, kNothing, usage},
      {{"event", "history", "--branch", ulid, "--main"}, 2, kNothing, usage},
      {{"event", "history", "--work", "W", "--session", ulid}, 1, kNothing, unopened},
      {{"object", "show", "Work", "K"},
       2,
       kNothing,
       {Expect::Contains, "[possible values: goal, plan, rule, work, checkpoint]"}},
      {{"object", "show", "work_item", "K"}, 1, kNothing, unopened},
      {{"object", "show", "K", "work"}, 2, kNothing, usage},
      {{"object", "list", "work_item"}, 2, kNothing, usage},
      {{"object", "list", "goal", "--scope", "ALL"}, 2, kNothing, usage},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--content"}},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9", "--content"}, 1, kNothing, unopened},
      {{"source", "show", "R", "--content", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--start-line"}},
      {{"source", "history", "R", "--after-revision", "0", "--cursor", "C"}, 2, kNothing, usage},
      {{"source", "history", "R", "--cursor", "C"}, 1, kNothing, {Expect::Prefix, "Json: "}},
      {{"source", "changes", "--cursor", "C"}, 2, kNothing, {Expect::Contains, "--through-revision"}},
      {{"source", "changes", "--cursor", "C", "--through-revision", "40"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: invalid source event cursor JSON\n"}},
      {{"search", "a", "b"}, 2, kNothing, usage},
      {{"search", "x", "--type", "work-item"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "4294967296"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "-1"}, 2, kNothing, usage},
      {{"capabilities", "--protocol-version", "1", "--protocol-version", "1"}, 2, kNothing, usage},
      {{"capabilities", "--require", "a,b"},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: require accepts at most 100 capability IDs of 1..128 ASCII identifier "
        "characters\n"}},
      {{"init", "--write-draft", "d", "--accept"}, 2, kNothing, usage},
      {{"init", "--from-draft", "d", "--goal", "g"}, 2, kNothing, usage},
      {{"init", "--manifest", "m", "--goal", "g"}, 2, kNothing, usage},
      {{"init", "--expected-preview", "p"}, 2, kNothing, usage},
      {{"init", "--from-draft", "d", "--accept", "--expected-preview", "p"},
       1,
       kNothing,
       Stream{Expect::Exact, "Io: d: No such file or directory\n"}},
      {{"intake", "review"}, 2, kNothing, usage},
      {{"intake", "review", "--from-review", "r", "--source", "s"}, 2, kNothing, usage},
      {{"source", "relocate", "--source", ulid, "--to", "f", "--expected-preview", "p"}, 2, kNothing, usage},
      {{"source", "relocate", "--source", ulid, "--to", "f", "--expected-preview", "p", "--accept"},
       1,
       kNothing,
       unopened},
      {{"organization", "change", "--input", "f", "--expected-preview", "p"},
       2,
       kNothing,
       {Expect::Contains, "--expected-revision"}},
      {{"runtime"}, 2, kNothing, {Expect::Prefix, "Inspect, back up and explicitly restore"}},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p"},
       1,
       kNothing,
       Stream{Expect::Exact,
              "InvalidInput: invalid input: restore requires explicit offline acknowledgement\n"}},
      {{"workspace"}, 2, kNothing, {Expect::Prefix, "Share tracked project files"}},
      {{"workspace", "--config", "c.toml"}, 2, kNothing, {Expect::Contains, "requires a subcommand"}},
      {{"workspace", "drop"}, 2, kNothing, usage},
      {{"workspace", "credential", "set", "--input", "f", "--stdin"}, 2, kNothing, usage},
      {{"workspace", "publish", "--dry-run=yes"}, 2, kNothing, usage},
      {{"workspace", "--config", "c.toml", "sync"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: workspace config "}},
      {{"--project", no_project.path().string(), "workspace", "credential", "status"},
       0,
       {Expect::Prefix, "Workspace credentials: none at "},
       kNothing},
      {{"--project", no_project.path().string(), "artifact", "add", "f", "--type", "t", "--mime", "m",
        "--source-event", ulid, "--expected-revision", "1"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"artifact", "show", ulid.substr(1)}, 2, kNothing, {Expect::Contains, "invalid length"}},
      {{"decision", "show", "not-a-ulid"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"doctor", "--max-bytes", "0"},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: doctor artifact read cap must be 1..1073741824 bytes\n"}},
      {{"doctor", "--database-only", "repair", "expire-claim", "--id", ulid, "--expected-revision", "1",
        "--reason", "r"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: --database-only cannot be combined with a repair\n"}},
      {{"doctor", "repair", "expire-claim", "--id", ulid, "--expected-revision", "1", "--reason", "r"},
       1,
       kNothing,
       {Expect::Prefix, "NotFound: not found: KIV database: "}},
      {{"doctor", "repair"}, 2, kNothing, {Expect::Prefix, "Apply exactly one named runtime repair"}},
      {{"document", "recover", "--key", "k"}, 2, kNothing, usage},
  });
}

TEST(KivEntry, ExecutionHelpListsItsSubcommandsButNotTheWorker) {
  const ProcessRun run = kiv({"execution", "--help"});
  ASSERT_EQ(run.exit, 0);
  // `list` and `show` have no about text, so their line ends with the name.
  auto listed_at = [&](const std::string& name) {
    const auto at = run.out.find("\n  " + name + " ");
    return at != std::string::npos ? at : run.out.find("\n  " + name + "\n");
  };
  size_t last = 0;
  for (const char* name : {"run", "register", "report", "report-status", "list", "show", "inspect"}) {
    const auto at = listed_at(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_EQ(run.out.find("worker"), std::string::npos);
}

TEST(KivEntry, FailedHelpWriteIsAnIoError) {
  for (Stdout kind : {Stdout::Closed, Stdout::BrokenPipe}) {
    const ProcessRun run = run_program(KIV_BINARY, KIV_BINARY, {}, kind);
    EXPECT_EQ(run.exit, 1);
    EXPECT_TRUE(run.err.starts_with("Io: ")) << run.err;
  }
}

TEST(KivEntry, WorkLoopLinesReachTheirHandlerOrAreRefused) {
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const std::string unsupported = "Unsupported: operation is not implemented: ";
  const Stream usage{Expect::Prefix, "error: "};
  const TempDir no_project;  // a folder that holds no project
  auto refused_with = [](const std::string& text) { return Stream{Expect::Contains, text}; };
  const std::vector<std::string> edit = {"work", "edit",     "W", "--request-key", "K", "--actor",
                                         "A",    "--reason", "R", "--accept"};
  auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  const std::vector<std::string> resume = {"--project",
                                           no_project.path().string(),
                                           "session",
                                           "resume",
                                           "--agent",
                                           "a",
                                           "--provider",
                                           "p",
                                           "--model",
                                           "m",
                                           "--expected-revision",
                                           "7"};
  const Stream not_a_project{Expect::Prefix, "SourceUnavailable: source unavailable: "};
  const std::vector<std::string> create = {
      "proposal", "create",   "--kind", "work-item",           "--target",
      "T",        "--intent", "I",      "--expected-revision", "1"};
  check_cases({
      {{"work", "bogus"}, 2, kNothing, usage},
      {edit, 2, kNothing, usage},
      {with({"--project", no_project.path().string()},
            {"work", "edit", "W", "--request-key", "K", "--actor", "A", "--reason", "R", "--accept",
             "--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "3"}),
       1, kNothing, not_a_project},
      {with(edit, {"--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "1.5"}), 2,
       kNothing, usage},
      {{"work", "handoff", "W", "--expected-revision", "3", "--ttl-ms", "5"}, 2, kNothing, usage},
      {{"--project", no_project.path().string(), "work", "handoff", "W", "--expected-revision", "3",
        "--ttl-ms", "5", "--to-session", ulid},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"--project", no_project.path().string(), "work", "prepare", "W", "--response-view", "action"},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"work", "progress", "W", "--session", ulid, "--reason", "r", "--expected-revision", "1",
        "--response-view", "action"},
       2,
       kNothing,
       usage},
      {{"work", "create", "--input", "f", "--title", "t"}, 2, kNothing, usage},
      {{"work", "create"}, 2, kNothing, usage},
      {{"work", "claim", "W", "--session", "01ARZ3NDEKTSV4RRFFQ69G5FA", "--expected-revision", "1"},
       2,
       kNothing,
       refused_with("invalid length")},
      {resume, 1, kNothing, not_a_project},
      {with(resume, {"--claim", "--no-claim"}), 2, kNothing, usage},
      {with(resume, {"--ttl-ms", "60000"}), 2, kNothing, usage},
      {with(resume, {"--ttl-ms", "60000", "--claim"}), 1, kNothing, not_a_project},
      {{"session", "end", "--outcome", "Ended", "--expected-revision", "1"}, 2, kNothing, usage},
      {{"session", "compaction"}, 2, kNothing, {Expect::Prefix, "Observe native compaction"}},
      {with({"--project", no_project.path().string()},
            {"proposal", "create", "--kind", "work", "--target", "T", "--intent", "I", "--expected-revision",
             "1", "--patch", "{}"}),
       1, kNothing, not_a_project},
      {with(create, {"--patch", "{}", "--patch-file", "p.json"}), 2, kNothing, usage},
      {create, 2, kNothing, usage},
      {{"proposal", "create", "--kind", "checkpoint", "--target", "T", "--intent", "I", "--patch", "{}",
        "--expected-revision", "1"},
       2,
       kNothing,
       usage},
      {{"proposal", "list", "--status", "merged"},
       2,
       kNothing,
       refused_with("[possible values: draft, ready, approved, applied, conflict, rejected, failed]")},
      {{"context", "compile", "--checkpoint", ulid, "--after-revision", "5"}, 2, kNothing, usage},
      {{"--project", no_project.path().string(), "context", "compile", "--checkpoint", ulid},
       1,
       kNothing,
       not_a_project},
      {{"--project", no_project.path().string(), "context", "compile", "--after-revision", "5"},
       1,
       kNothing,
       not_a_project},
      {{"branch", "context", "X", "--branch", "Y"}, 2, kNothing, usage},
      {{"--json", "branch", "close", "X", "--input", "f", "--actor", "a", "--reason", "r",
        "--expected-revision", "1"},
       1,
       kNothing,
       {Expect::Exact, "{\"code\":\"Io\",\"message\":\"f: No such file or directory (os error 2)\"}\n"}},
  });
}

TEST(KivEntry, BareWorkListsItsTwentySubcommandsInOrderOnStderr) {
  const ProcessRun run = kiv({"work"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  const char* subcommands[] = {
      "edit",    "graph",         "assess",         "manage",   "prepare", "prepare-completion",
      "create",  "create-status", "create-recover", "progress", "block",   "unblock",
      "cancel",  "reopen",        "complete",       "claim",    "release", "history",
      "handoff", "show"};
  size_t last = 0;
  for (const char* name : subcommands) {
    const auto at = run.err.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(KivEntry, InitWithAManifestPreviewsThenInitializesOnceInAGitRepository) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "demo";
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
  write_file(root / "PLAN.md", "# Plan {#plan}\nShip it.\n");
  write_file(root / "m.toml",
             "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\n"
             "path = \"PLAN.md\"\nadapter = \"markdown-heading-v1\"\n");
  const std::vector<std::string> init = {"--project", root.string(), "init", "--manifest", "m.toml"};
  auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> args = init;
    args.insert(args.end(), more);
    return args;
  };

  const ProcessRun preview = kiv(init);
  EXPECT_EQ(preview.exit, 0) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("Source authority mapping preview (no files changed).\n"))
      << preview.out;
  EXPECT_TRUE(preview.out.ends_with("Use init --accept with this mapping to initialize.\n")) << preview.out;
  EXPECT_FALSE(fs::exists(root / ".kiv"));

  // The plan's own fingerprint is the first one its pretty, key-sorted JSON shows.
  const ProcessRun json = kiv(with({"--json"}));
  ASSERT_EQ(json.exit, 0) << json.err;
  const std::string key = "\"fingerprint\": \"";
  const size_t at = json.out.find(key);
  ASSERT_NE(at, std::string::npos) << json.out;
  const std::string fingerprint = json.out.substr(at + key.size(), 71);
  EXPECT_TRUE(fingerprint.starts_with("sha256:")) << fingerprint;
  EXPECT_FALSE(fs::exists(root / ".kiv"));

  const ProcessRun accepted = kiv(with({"--accept", "--expected-preview", fingerprint}));
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_TRUE(
      accepted.out.starts_with("Initialized demo using " + (root / ".kiv/project.toml").string() + "\n"))
      << accepted.out;
  EXPECT_TRUE(fs::is_regular_file(root / ".kiv/project.toml"));
  EXPECT_TRUE(fs::is_regular_file(root / ".kiv/state.db"));
  const std::string manifest = slurp(root / ".kiv/project.toml");
  const std::string ignore = slurp(root / ".gitignore");
  EXPECT_TRUE(ignore.starts_with("\n# KIV local runtime state\n.kiv/state.db\n")) << ignore;

  const ProcessRun again = kiv(with({"--accept"}));
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), manifest);
  EXPECT_EQ(slurp(root / ".gitignore"), ignore);

  const ProcessRun stale = kiv(with({"--accept", "--expected-preview", "sha256:" + std::string(64, '0')}));
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_TRUE(stale.err.starts_with("SourceConflict: source fingerprint conflict: intake preview changed;"))
      << stale.err;
}

TEST(KivEntry, InitWithoutAManifestPreviewsTheIntakeThenAcceptsItInAGitRepository) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "intake";
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  if (git.exit != 0) GTEST_SKIP() << "git is not available: " << git.err;
  write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n\n# Ship\n\nSend it.\n");
  write_file(root / "README.md", "# Intake demo\n");

  const ProcessRun preview = kiv({"--project", root.string(), "init"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_TRUE(preview.out.starts_with("{\n  \"ambiguous_domains\": [],\n")) << preview.out;
  EXPECT_NE(preview.out.find("\n  \"requires_accept\": true,\n  \"status\": \"preview\"\n}\n"),
            std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("Verify and advance: Ship"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / ".kiv"));
  // The plan's own fingerprint (the draft's is another member), the same on a second look.
  auto plan_fingerprint = [](const std::string& out) {
    const std::string needle = "\n    \"fingerprint\": \"";
    const size_t at = out.find(needle);
    return at == std::string::npos
               ? std::string("<absent>")
               : out.substr(at + needle.size(), out.find('"', at + needle.size()) - at - needle.size());
  };
  const std::string fingerprint = plan_fingerprint(preview.out);
  EXPECT_TRUE(fingerprint.starts_with("sha256:")) << preview.out;
  EXPECT_EQ(plan_fingerprint(kiv({"--project", root.string(), "init"}).out), fingerprint);
  EXPECT_NE(preview.out.find("\n      \"organization_state\": \"needs_organization\",\n"), std::string::npos)
      << preview.out;

  const ProcessRun accepted =
      kiv({"--project", root.string(), "--json", "init", "--accept", "--expected-preview", fingerprint});
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  // The project's organization once its intake is indexed: organizing work only.
  const size_t report = accepted.out.find("\n  \"organization\": {\n");
  ASSERT_NE(report, std::string::npos) << accepted.out;
  const std::string organization = accepted.out.substr(report);
  EXPECT_NE(organization.find("\n    \"state\": \"needs_organization\",\n"), std::string::npos)
      << accepted.out;
  EXPECT_NE(organization.find("\n    \"business_execution_ready\": false,\n"), std::string::npos);
  EXPECT_EQ(member_line(accepted.out, "initialized"), "true");
  for (auto file : {".kiv/project.toml", ".kiv/state.db", ".kiv/intake/GOALS.md",
                    ".kiv/intake/work-ledger.yaml", ".kiv/intake/inventory.json", ".kiv/intake/project.toml"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  EXPECT_TRUE(slurp(root / ".gitignore").starts_with("\n# KIV local runtime state\n.kiv/state.db\n"));
  const std::string ledger = slurp(root / ".kiv/intake/work-ledger.yaml");
  EXPECT_NE(ledger.find("id: INTAKE-004\n"), std::string::npos) << ledger;
  EXPECT_EQ(ledger.find("INTAKE-005"), std::string::npos) << ledger;

  // The accepted intake is the project's queue.
  const ProcessRun status = kiv({"--project", root.string(), "status"});
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Project: intake | 4 selected\n")) << status.out;
  const ProcessRun full = kiv({"--project", root.string(), "status", "--view", "full", "--json"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(member_line(full.out, "total"), "4");
  EXPECT_NE(full.out.find("\n  \"counts\": {\n    \"planned\": 3,\n    \"ready\": 1\n  },\n"),
            std::string::npos)
      << full.out;

  // Its claim queue and one of its items read back.
  const ProcessRun ready = kiv({"--project", root.string(), "ready"});
  EXPECT_EQ(ready.exit, 0) << ready.err;
  EXPECT_TRUE(
      ready.out.starts_with("Claim queue only. Use kiv status for current continuation and waits.\n"
                            "Ready: 1; not selectable: 3; revision: "))
      << ready.out;
  const ProcessRun shown = kiv({"--project", root.string(), "work", "show", "INTAKE-001"});
  EXPECT_EQ(shown.exit, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("INTAKE-001 \u2014 ")) << shown.out;
  EXPECT_NE(shown.out.find("\nBlocker: none\n"), std::string::npos) << shown.out;

  // A second acceptance changes neither the manifest nor the ignore file.
  const std::string manifest = slurp(root / ".kiv/project.toml");
  const std::string ignore = slurp(root / ".gitignore");
  const ProcessRun again = kiv({"--project", root.string(), "init", "--accept"});
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), manifest) << again.err;
  EXPECT_EQ(slurp(root / ".gitignore"), ignore);
}

// The text member `key` of the object member `object` of a pretty JSON text
// (both one level deep): "<absent>" when there is none.
std::string nested_text(const std::string& json, const std::string& object, const std::string& key) {
  const auto at = json.find("\n  \"" + object + "\": {\n");
  if (at == std::string::npos) return "<absent>";
  const std::string needle = "\n    \"" + key + "\": \"";
  const auto found = json.find(needle, at);
  const auto end = json.find("\n  }", at);
  if (found == std::string::npos || found > end) return "<absent>";
  const auto start = found + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

// The revision a pretty JSON output reports at its top level.
uint64_t reported_revision(const ProcessRun& run) {
  EXPECT_NE(member_line(run.out, "project_revision"), "<absent>") << run.out << run.err;
  return std::stoull("0" + member_line(run.out, "project_revision"));
}

// The revision after `status` has brought the project's sources in.
uint64_t refreshed_revision(const std::string& root) {
  return reported_revision(kiv({"--project", root, "--json", "status"}));
}

TEST(KivBranch, ListShowClosePlanAndCloseInputsOnARealProject) {
  StatusProject project;
  const uint64_t revision = refreshed_revision(project.project());
  const ProcessRun fresh = project.run({"branch", "list"});
  ASSERT_EQ(fresh.exit, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "* main (baseline)\nRevision: " + std::to_string(revision) +
                           "\nWork branches: 0 of 0 (offset 0, more: false)\n");
  const ProcessRun baseline = project.run({"branch", "show"});
  ASSERT_EQ(baseline.exit, 0) << baseline.err;
  EXPECT_EQ(baseline.out,
            "Work branch: main (existing baseline, null branch ID)\nHistorical sessions, events, claims and "
            "evidence remain unchanged.\nRevision: " +
                std::to_string(revision) + "\n");

  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  ASSERT_EQ(project
                .run({"branch", "switch", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision + 1)})
                .exit,
            0);
  const ProcessRun main = project.run({"--json", "branch", "show", "main"});
  ASSERT_EQ(main.exit, 0) << main.err;
  EXPECT_EQ(member_line(main.out, "selected"), "false");
  EXPECT_EQ(member_line(main.out, "record"), "null");
  const ProcessRun current = project.run({"--json", "branch", "show"});
  ASSERT_EQ(current.exit, 0) << current.err;
  EXPECT_EQ(member_line(current.out, "selected"), "true");
  EXPECT_EQ(member_line(current.out, "name"), "\"feat\"");

  const ProcessRun plan = project.run({"branch", "show", "--close-plan"});
  ASSERT_EQ(plan.exit, 0) << plan.err;
  EXPECT_EQ(plan.out, "Close plan: feat\nRevision: " + std::to_string(revision + 2) +
                          "\nBlockers: none\nOpen loops needing disposition: 0\nUse --json to inspect exact "
                          "checkpoint/index/text references.\n");
  const ProcessRun main_plan = project.run({"branch", "show", "main", "--close-plan"});
  EXPECT_EQ(main_plan.exit, 1);
  EXPECT_EQ(main_plan.out, "");
  EXPECT_EQ(main_plan.err, "InvalidInput: invalid input: main cannot close; select a work branch\n");

  std::string input = R"({"version": 1, "outcome": "abandoned", "summary": "Dropped", "open_loops": []})";
  input.resize(1048576, ' ');
  write_file(project.root() / "full.json", input);
  write_file(project.root() / "over.json", input + " ");
  fs::create_symlink(project.root() / "full.json", project.root() / "link.json");
  struct Case {
    std::string file;
    std::string into;
    std::string error;
  };
  // Closing into itself is the runtime's refusal: the full-size input was read and parsed first.
  const Case cases[] = {
      {"full.json", "feat", "InvalidInput: invalid input: branch cannot close into itself\n"},
      {"over.json", "main", "InvalidInput: invalid input: branch close input exceeds 1 MiB\n"},
      {"link.json", "main", "InvalidInput: invalid input: branch close input must be a JSON file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ProcessRun closed = project.run(
        {"branch", "close", "feat", "--input", (project.root() / c.file).string(), "--into", c.into,
         "--actor", "a", "--reason", "r", "--expected-revision", std::to_string(revision + 2)});
    EXPECT_EQ(closed.exit, 1);
    EXPECT_EQ(closed.out, "");
    EXPECT_EQ(closed.err, c.error);
  }
  EXPECT_EQ(reported_revision(project.run({"--json", "branch", "list"})), revision + 2);
}

TEST(KivBranch, ContextAndDeltaOfANamedBranch) {
  StatusProject project;
  const uint64_t revision = refreshed_revision(project.project());
  ASSERT_EQ(project
                .run({"branch", "create", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(revision)})
                .exit,
            0);
  const ProcessRun delta = project.run({"branch", "delta", "feat", "--work", "A-2"});
  ASSERT_EQ(delta.exit, 0) << delta.err;
  EXPECT_TRUE(delta.out.starts_with("{\n  \"branch_context\": {\n    \"branch_id\": \"")) << delta.out;
  EXPECT_LT(delta.out.find("\n  \"source_refresh_ok\": true,\n  \"source_issues\": [],\n  \"delta\": {"),
            std::string::npos);
  EXPECT_EQ(project.run({"--json", "branch", "delta", "feat", "--work", "A-2"}).out, delta.out);

  const ProcessRun context = project.run({"--json", "branch", "context", "feat", "--work", "A-2"});
  EXPECT_TRUE(context.exit == 0 || context.err.starts_with("ContextIncomplete: ")) << context.err;
  EXPECT_EQ(member_line(context.out, "freshness_basis"), "\"source_refresh\"");
  EXPECT_EQ(member_line(context.out, "ok"), context.exit == 0 ? "true" : "false");
  const ProcessRun missing = project.run({"branch", "delta", "nothing", "--work", "A-2"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");
}

// A writer commits in a loop while `branch show` reads: each read prints a
// whole result, or fails with a revision conflict and prints nothing.
TEST(KivBranch, ShowUnderAConcurrentWriterIsWholeOrAConflict) {
  StatusProject project;
  const std::string root = project.project();
  const uint64_t revision = refreshed_revision(root);
  ASSERT_EQ(kiv({"--project", root, "branch", "create", "feat", "--actor", "a", "--reason", "r",
                 "--expected-revision", std::to_string(revision)})
                .exit,
            0);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    uint64_t at = revision + 1;
    for (int i = 0; !stop && i < 40; ++i) {
      const std::string target = i % 2 == 0 ? "feat" : "main";
      if (kiv({"--project", root, "branch", "switch", target, "--actor", "w", "--reason", "loop",
               "--expected-revision", std::to_string(at)})
              .exit == 0)
        ++at;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    const ProcessRun shown = kiv({"--project", root, "--json", "branch", "show", "feat"});
    ++reads;
    if (shown.exit == 0) {
      EXPECT_TRUE(shown.out.ends_with("\n}\n")) << shown.out;
      EXPECT_EQ(member_line(shown.out, "name"), "\"feat\"");
    } else {
      EXPECT_EQ(shown.out, "");
      EXPECT_NE(shown.err.find("\"code\":\"RevisionConflict\""), std::string::npos) << shown.err;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(reads, 0);
}

TEST(KivRecovery, InspectNeedsAWorkBoundSessionAndShowsAMissingCheckpoint) {
  StatusProject project;
  const uint64_t revision = refreshed_revision(project.project());
  const ProcessRun loose = project.run({"--json", "session", "start", "--agent", "a", "--provider", "p",
                                        "--model", "m", "--expected-revision", std::to_string(revision)});
  ASSERT_EQ(loose.exit, 0) << loose.err;
  const ProcessRun refused =
      project.run({"recovery", "inspect", "--session", nested_text(loose.out, "session", "id")});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "InvalidInput: invalid input: recovery inspection requires a work-bound session\n");

  const ProcessRun bound =
      project.run({"--json", "session", "start", "--agent", "b", "--provider", "p", "--model", "m", "--work",
                   "A-2", "--expected-revision", std::to_string(reported_revision(loose))});
  ASSERT_EQ(bound.exit, 0) << bound.err;
  const std::string session = nested_text(bound.out, "session", "id");
  const ProcessRun inspected = project.run({"recovery", "inspect", "--session", session});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(inspected.out, "Recovery inspection: session " + session +
                               "\nSaved checkpoint: none\nSource facts have not been refreshed by this "
                               "read-only inspection.\n");
  const ProcessRun json = project.run({"--json", "recovery", "inspect", "--session", session});
  ASSERT_EQ(json.exit, 0) << json.err;
  EXPECT_EQ(member_line(json.out, "checkpoint"), "null");
  EXPECT_EQ(member_line(json.out, "all_execution_states_verified"), "true");
  EXPECT_EQ(reported_revision(json), reported_revision(bound));
}

// A project with a ledger, one decision of 21 affected keys and a report file.
class RecordProject {
 public:
  RecordProject() {
    root_ = fs::canonical(dir_.path());
    write_file(root_ / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
               "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = "
               "\"supporting\"\npath = \"adr\"\nadapter = \"markdown-directory-v1\"\n");
    write_file(root_ / "work.yaml", "work_items:\n  W-1: {title: One, status: ready, acceptance: [Works]}\n");
    std::string keys = "K-1";
    for (int i = 2; i <= 21; ++i) keys += ", K-" + std::to_string(i);
    write_file(root_ / "adr" / "0001-a.md",
               "---\nid: ADR-1\nstatus: accepted\naffected_keys: [" + keys + "]\n---\n# Use A\nWe use A.\n");
    write_file(root_ / "reports" / "run.txt", "all green\n");
    write_file(root_ / ".kiv" / "state.db", "");
  }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return kiv(args);
  }
  uint64_t revision() const { return refreshed_revision(root_.string()); }
  const fs::path& root() const { return root_; }

 private:
  TempDir dir_;
  fs::path root_;
};

TEST(KivEvidence, DraftFilesBranchesAndScopeThroughTheProgram) {
  const RecordProject project;
  const std::string draft =
      R"({"external_key": "E-1", "evidence_type": "test", "level": "implemented", "summary": "Ran it", )"
      R"("locator": "reports/run.txt", "scope": ["unit"]})";
  auto add = [&](const std::string& file, const std::string& text) {
    write_file(project.root() / file, text);
    // Relative to the project root, wherever the command runs.
    return project.run({"--json", "evidence", "add", "--input", file, "--expected-revision",
                        std::to_string(project.revision())});
  };
  std::string over = draft;
  over.resize(1048577, ' ');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case refusals[] = {
      {over, "invalid input: content has 1048577 bytes; read limit is 1048576"},
      {"{}", "invalid input: evidence input does not match its schema"},
      {R"({"x":1})", "invalid input: unknown evidence input field"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    const ProcessRun refused = add("bad.json", c.text);
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
  }

  const uint64_t start = project.revision();
  const ProcessRun created = project.run({"--json", "branch", "create", "feat", "--actor", "a", "--reason",
                                          "r", "--expected-revision", std::to_string(start)});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string feat = nested_text(created.out, "branch", "id");
  ASSERT_EQ(project
                .run({"branch", "switch", "feat", "--actor", "a", "--reason", "r", "--expected-revision",
                      std::to_string(start + 1)})
                .exit,
            0);
  const ProcessRun on_current = add("e1.json", draft);
  ASSERT_EQ(on_current.exit, 0) << on_current.err;
  EXPECT_EQ(nested_text(on_current.out, "evidence", "branch_id"), feat);
  EXPECT_EQ(member_line(on_current.out, "validation_basis"), "\"caller_supplied_bindings\"");
  const ProcessRun on_main =
      add("e2.json", R"({"branch_id": null, "external_key": "E-2", "evidence_type": "test", "level": )"
                     R"("implemented", "summary": "s", "locator": "reports/run.txt", "scope": ["u"]})");
  ASSERT_EQ(on_main.exit, 0) << on_main.err;
  EXPECT_NE(on_main.out.find("\n    \"branch_id\": null,\n"), std::string::npos) << on_main.out;
  const ProcessRun from_array =
      add("e3.json",
          R"(["E-3", null, "test", "implemented", "s", "reports/run.txt", null, null, null, ["u"], ")" +
              feat + R"(", null])");
  ASSERT_EQ(from_array.exit, 0) << from_array.err;
  EXPECT_EQ(nested_text(from_array.out, "evidence", "branch_id"), feat);

  const ProcessRun unverified = add(
      "e4.json", R"({"external_key": "E-4", "evidence_type": "t", "level": "locally_verified", "summary": )"
                 R"("s", "locator": "reports/run.txt", "scope": ["u"], "command": "make", "verified_at": 1, )"
                 R"("source_sha": ")" +
                     std::string(40, 'a') + "\"}");
  EXPECT_EQ(unverified.exit, 1);
  EXPECT_NE(unverified.err.find("sha256"), std::string::npos) << unverified.err;

  std::string scope = "\"s0\"";
  for (int i = 1; i < 25; ++i) scope += ", \"s" + std::to_string(i) + "\"";
  ASSERT_EQ(add("e5.json", R"({"external_key": "E-5", "evidence_type": "t", "level": "implemented", )"
                           R"("summary": "s", "locator": "reports/run.txt", "scope": [)" +
                               scope + "]}")
                .exit,
            0);
  const ProcessRun shown = project.run({"--json", "evidence", "show", "E-5"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("\n    \"scope_total\": 25,\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"s19\"\n    ],"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\"s20\""), std::string::npos);
  const ProcessRun text = project.run({"evidence", "show", "E-5"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_NE(text.out.find("\nCurrency: \"unknown\"\n"), std::string::npos) << text.out;
}

TEST(KivDecision, SummaryAndFullReadsThroughTheProgram) {
  const RecordProject project;
  const ProcessRun zero = project.run({"decision", "show", "ADR-1", "--full", "--max-bytes", "0"});
  EXPECT_EQ(zero.exit, 1);
  EXPECT_EQ(zero.out, "");
  EXPECT_EQ(zero.err, "InvalidInput: invalid input: read limit must be 1..16777216 bytes\n");
  const ProcessRun brief = project.run({"--json", "decision", "show", "ADR-1", "--max-bytes", "0"});
  ASSERT_EQ(brief.exit, 0) << brief.err;
  EXPECT_NE(brief.out.find("\n    \"affected_keys_total\": 21,\n"), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("\"K-21\""), std::string::npos);
  const ProcessRun full = project.run({"--json", "decision", "show", "ADR-1", "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_NE(full.out.find("\"K-21\""), std::string::npos);
  const ProcessRun text = project.run({"decision", "show", "ADR-1"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Decision: ADR-1 (")) << text.out;
  EXPECT_TRUE(text.out.ends_with("/adr/0001-a.md\n")) << text.out;
}

// A Git repository with a plan of two sections that init brought under care,
// and the command lines run in it.
struct LoopProject {
  LoopProject() {
    fs::create_directory(root);
    git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
    if (git.exit != 0) return;
    write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n");
    accepted = kiv({"--project", root.string(), "init", "--accept"});
  }
  ProcessRun run(std::initializer_list<std::string> args) const {
    std::vector<std::string> line = {"--project", root.string()};
    line.insert(line.end(), args);
    return kiv(line);
  }

  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "loop";
  ProcessRun git;
  ProcessRun accepted;
};

// An agent's loop through the program on a project that init brought under
// care: start with a claim, save a checkpoint, read the session back, refuse
// a stale revision, end it and see the claim closed.
TEST(KivSession, StartCheckpointShowAndEndThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const fs::path& root = project.root;
  auto in_project = [&](std::initializer_list<std::string> args) { return project.run(args); };

  const ProcessRun none = in_project({"session", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  ASSERT_TRUE(none.out.starts_with("Sessions: 0 (limit 20)\nRevision: ")) << none.out;
  EXPECT_TRUE(none.out.ends_with("\n\n")) << none.out;
  const uint64_t n = std::stoull(none.out.substr(none.out.find("Revision: ") + 10));
  auto rev = [](uint64_t r) { return std::to_string(r); };

  auto started_at = [&](uint64_t expected, bool json) {
    std::vector<std::string> line = {
        "--project",  root.string(), "session", "start",  "--agent",    "a",       "--provider",
        "p",          "--model",     "m",       "--work", "INTAKE-001", "--claim", "--expected-revision",
        rev(expected)};
    if (json) line.push_back("--json");
    return kiv(line);
  };
  const ProcessRun started = started_at(n, true);
  ASSERT_EQ(started.exit, 0) << started.err;
  EXPECT_EQ(member_line(started.out, "project_revision"), rev(n + 1));
  EXPECT_EQ(nested_text(started.out, "event", "type"), "session.started");
  const std::string claim = nested_text(started.out, "claim", "id");
  const std::string session = nested_text(started.out, "session", "id");
  ASSERT_EQ(claim.size(), 26u) << started.out;
  ASSERT_EQ(session.size(), 26u) << started.out;

  const ProcessRun saved = in_project(
      {"--json", "session", "checkpoint", "--context-hash", std::string(64, 'a'), "--digest", "Read the plan",
       "--next-action", "Draw it", "--open-loop", "x", "--expected-project-revision", rev(n + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  EXPECT_EQ(member_line(saved.out, "save_status"), "\"completed\"");
  EXPECT_EQ(member_line(saved.out, "context_hash_verified"), "false");
  EXPECT_EQ(member_line(saved.out, "project_revision"), rev(n + 3));  // the attempt and its completion

  const ProcessRun shown = in_project({"session", "show", session});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("Session: " + session +
                                    " (active)\nSession agent label: a (not caller "
                                    "proof)\nProject revision (checkpoint --expected-project-revision): " +
                                    rev(n + 3) + "\nNext: Draw it\nOpen loops: x\n"))
      << shown.out;

  // The host's compaction report is the project's file, whatever the working directory; the
  // same report again records nothing.
  std::ofstream(root / "compaction.json")
      << R"({"session":")" << session << R"(","expected_revision":)" << n + 3
      << R"(,"observation":{"compaction_id":"c1","sequence":1,"observed_at":1700000000000,)"
      << R"("trigger":"automatic","model":"m","source":"host","measurement_scope":"full_request",)"
      << R"("measurement_basis":"host_reported","before_tokens":900,"after_tokens":300,)"
      << R"("context_window_tokens":1000}})";
  const std::vector<std::string> observe = {"--project", root.string(), "session",        "compaction",
                                            "observe",   "--input",     "compaction.json"};
  const ProcessRun observed = kiv(observe);
  ASSERT_EQ(observed.exit, 0) << observed.err;
  EXPECT_TRUE(observed.out.starts_with("Compaction: \"")) << observed.out;
  std::vector<std::string> observe_json = observe;
  observe_json.insert(observe_json.begin(), "--json");
  const ProcessRun repeated = kiv(observe_json);
  ASSERT_EQ(repeated.exit, 0) << repeated.err;
  EXPECT_EQ(member_line(repeated.out, "already_recorded"), "true");
  EXPECT_EQ(member_line(repeated.out, "project_revision"), rev(n + 4));

  const ProcessRun stale = started_at(n, false);
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "RevisionConflict: revision conflict: expected " + rev(n) + ", actual " + rev(n + 4) + "\n");

  const ProcessRun ended =
      in_project({"session", "end", "--outcome", "ended", "--expected-revision", rev(n + 4)});
  ASSERT_EQ(ended.exit, 0) << ended.err;
  EXPECT_EQ(ended.out, "Session: " + session + " (ended)\nClosed claims: [\"" + claim +
                           "\"]\nRevision: " + rev(n + 5) + "\n");
}

// Work interrupted after a checkpoint continues from that checkpoint for
// another agent; the output comes before the failure of a context with gaps.
TEST(KivSession, ResumeAfterACheckpointThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  auto in_project = [&](std::initializer_list<std::string> args) { return project.run(args); };
  const ProcessRun none = in_project({"session", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  const uint64_t n = std::stoull(none.out.substr(none.out.find("Revision: ") + 10));
  const ProcessRun started =
      in_project({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
                  "INTAKE-001", "--expected-revision", std::to_string(n)});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = nested_text(started.out, "session", "id");
  const ProcessRun saved = in_project({"--json", "session", "checkpoint", "--context-hash",
                                       std::string(64, 'a'), "--digest", "Read the plan", "--next-action",
                                       "Draw it", "--expected-project-revision", std::to_string(n + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const std::string checkpoint = nested_text(saved.out, "checkpoint", "id");
  ASSERT_EQ(checkpoint.size(), 26u) << saved.out;

  const ProcessRun resumed = in_project({"session", "resume", "--agent", "b", "--provider", "q", "--model",
                                         "n", "--expected-revision", std::to_string(n + 3)});
  // The intake work has no confirmed acceptance yet: the preflight has gaps, so no session is started.
  EXPECT_EQ(resumed.exit, 1);
  EXPECT_TRUE(resumed.out.starts_with("Resume: not created; preflight incomplete\nFrom: " + session +
                                      "\nCheckpoint: " + checkpoint + "\nContext ready: false\n"))
      << resumed.out;
  EXPECT_TRUE(
      resumed.err.starts_with("ContextIncomplete: context incomplete: resume preflight is incomplete; no "
                              "successor session was created"))
      << resumed.err;
  const ProcessRun listed = in_project({"session", "list", "--active"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Sessions: 1 (limit 20)\n")) << listed.out;
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The object member `key` of a pretty JSON text, one level deep, as written
// over its lines (still JSON); "<absent>" when there is none.
std::string object_member(const std::string& json, const std::string& key) {
  const auto at = json.find("\n  \"" + key + "\": {\n");
  if (at == std::string::npos) return "<absent>";
  const auto start = json.find('{', at);
  return json.substr(start, json.find("\n  }", start) + 4 - start);
}

// The context of intake work has required gaps: compile prints all of it and
// then fails; delta prints one JSON for both forms; the bootstrap keeps its
// members' order.
TEST(KivContext, CompileDeltaAndBootstrapThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;

  const ProcessRun text = project.run({"context", "compile", "--work", "INTAKE-001"});
  EXPECT_EQ(text.exit, 1);
  EXPECT_TRUE(text.out.starts_with("Project: ")) << text.out;
  EXPECT_TRUE(
      text.err.starts_with("ContextIncomplete: context incomplete: L1 has required gaps; inspect "
                           "completeness before execution."))
      << text.err;
  const ProcessRun json = project.run({"--json", "context", "compile", "--work", "INTAKE-001"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_EQ(member_line(json.out, "ok"), "false");
  EXPECT_EQ(member_line(json.out, "level"), "\"L1\"");
  EXPECT_EQ(nested_text(json.out, "error", "code"), "ContextIncomplete");
  const ProcessRun both = project.run(
      {"context", "compile", "--checkpoint", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "--after-revision", "5"});
  EXPECT_EQ(both.exit, 2);
  EXPECT_EQ(both.out, "");

  const ProcessRun delta_text = project.run({"context", "delta", "--work", "INTAKE-001"});
  const ProcessRun delta_json = project.run({"--json", "context", "delta", "--work", "INTAKE-001"});
  ASSERT_EQ(delta_json.exit, 0) << delta_json.err;
  EXPECT_EQ(delta_text.out,
            delta_json.out +
                "Drill down with source history <source-id>, event show <event-id> --full, or "
                "object show <kind> <id> --full.\n");
  ASSERT_TRUE(delta_json.out.starts_with("{\n  \"branch_context\": {\n")) << delta_json.out;
  const auto refresh_ok = delta_json.out.find("\n  \"source_refresh_ok\": true,\n");
  const auto issues = delta_json.out.find("\n  \"source_issues\": ");
  const auto delta = delta_json.out.find("\n  \"delta\": {");
  EXPECT_TRUE(refresh_ok < issues && issues < delta && delta != std::string::npos) << delta_json.out;

  const ProcessRun bootstrap = project.run({"--json", "context", "bootstrap", "--work", "INTAKE-001"});
  EXPECT_TRUE(bootstrap.out.starts_with("{\n  \"level\": \"L0\",\n  \"context\": {\n  ")) << bootstrap.out;
  EXPECT_TRUE(
      bootstrap.out.ends_with("\n  \"token_scope\": \"rendered_context; excludes transport envelope and "
                              "surrounding conversation\"\n}\n"))
      << bootstrap.out;
  EXPECT_EQ(bootstrap.out.find("workstream_identity"), std::string::npos);
}

// Event history pages by a cursor that reads back; objects, catalog pages and
// search hits of the intake work.
TEST(KivReads, EventsObjectsCatalogAndSearchThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;

  const ProcessRun all = project.run({"event", "history", "--limit", "1000"});
  ASSERT_EQ(all.exit, 0) << all.err;
  const std::vector<std::string> events = lines_of(all.out);
  ASSERT_GE(events.size(), 2u) << all.out;
  EXPECT_EQ(all.out.find("next_cursor"), std::string::npos);
  EXPECT_EQ(project.run({"event", "history", "--limit", std::to_string(events.size())}).out, all.out);
  const ProcessRun page = project.run({"event", "history", "--limit", std::to_string(events.size() - 1)});
  const std::vector<std::string> paged = lines_of(page.out);
  ASSERT_EQ(paged.size(), events.size()) << page.out;
  ASSERT_TRUE(paged.back().starts_with("next_cursor: {\"project_id\":\"")) << page.out;
  const std::string cursor = paged.back().substr(13);
  EXPECT_EQ(project.run({"event", "history", "--cursor", cursor}).out, events.back() + "\n");
  EXPECT_EQ(project.run({"event", "history", "--cursor", cursor, "--after-revision", "5"}).exit, 2);

  const std::string first = events.front().substr(events.front().find(' ') + 1, 26);
  const ProcessRun shown = project.run({"event", "show", first});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_NE(shown.out.find("\n  \"id\": \"" + first + "\",\n"), std::string::npos) << shown.out;
  const ProcessRun capped = project.run({"event", "show", first, "--full", "--max-bytes", "1"});
  EXPECT_EQ(capped.exit, 1);
  EXPECT_TRUE(capped.err.starts_with("InvalidInput: invalid input: content has ")) << capped.err;
  EXPECT_TRUE(capped.err.ends_with(" bytes; read limit is 1\n")) << capped.err;

  const ProcessRun work = project.run({"object", "show", "work", "INTAKE-001"});
  ASSERT_EQ(work.exit, 0) << work.err;
  EXPECT_EQ(member_line(work.out, "external_key"), "\"INTAKE-001\"");

  const ProcessRun listed = project.run({"--json", "object", "list", "work", "--limit", "1"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(member_line(listed.out, "has_more"), "true");
  const std::string catalog_cursor = object_member(listed.out, "next_cursor");
  ASSERT_NE(catalog_cursor, "<absent>") << listed.out;
  EXPECT_EQ(project.run({"object", "list", "work", "--cursor", catalog_cursor}).exit, 0);
  check_cases({
      {{"--project", "/nonexistent/kiv-project", "object", "list", "goal", "--limit", "201"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: catalog limit must be 1..200\n"}},
      {{"--project", project.root.string(), "object", "list", "work", "--scope", "all", "--cursor",
        catalog_cursor},
       1,
       kNothing,
       {Expect::Exact,
        "InvalidInput: invalid input: catalog cursor belongs to another version, project, kind or scope\n"}},
  });

  const ProcessRun found = project.run({"--json", "search", "Verify", "--type", "work"});
  ASSERT_EQ(found.exit, 0) << found.err;
  EXPECT_EQ(nested_text(found.out, "query", "kind"), "work_item");
  const ProcessRun cached = project.run({"search", "Verify", "--cached"});
  EXPECT_EQ(cached.exit, 0) << cached.err;
  EXPECT_TRUE(cached.out.starts_with("Results: 3; revision: ")) << cached.out;

  // Any write ends the traversal the cursor belongs to.
  const std::string revision = member_line(listed.out, "project_revision");
  ASSERT_EQ(
      project.run({"event", "append", "--type", "note", "--summary", "s", "--expected-revision", revision})
          .exit,
      0);
  const ProcessRun moved = project.run({"object", "list", "work", "--cursor", catalog_cursor});
  EXPECT_EQ(moved.exit, 1);
  EXPECT_EQ(moved.out, "");
  EXPECT_TRUE(moved.err.starts_with("RevisionConflict: ")) << moved.err;

  // A saved checkpoint reads back with its receipt and its recorded delta.
  const std::string next = std::to_string(std::stoull(revision) + 1);
  ASSERT_EQ(project
                .run({"session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work",
                      "INTAKE-001", "--expected-revision", next})
                .exit,
            0);
  const ProcessRun saved = project.run(
      {"--json", "session", "checkpoint", "--context-hash", std::string(64, 'a'), "--digest", "Read it",
       "--next-action", "Draw it", "--expected-project-revision", std::to_string(std::stoull(next) + 1)});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const std::string checkpoint = nested_text(saved.out, "checkpoint", "id");
  const ProcessRun full = project.run({"--json", "object", "show", "checkpoint", checkpoint, "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(nested_text(full.out, "object", "digest"), "Read it");
  EXPECT_NE(object_member(full.out, "checkpoint_save"), "<absent>");
  EXPECT_NE(object_member(full.out, "session_delta"), "<absent>");
  check_cases({
      {{"--project", project.root.string(), "object", "show", "checkpoint", checkpoint, "--entity-revision",
        "9"},
       1,
       kNothing,
       {Expect::Prefix, "RevisionConflict: revision conflict: expected 9, actual "}},
      {{"--project", project.root.string(), "object", "show", "checkpoint", "C-1"},
       1,
       kNothing,
       {Expect::Exact, "InvalidInput: invalid input: checkpoint ID: invalid length\n"}},
  });
}

// A plan source shown with a line of its bytes, its history, and the change
// window before and after its file goes away.
TEST(KivSource, ShowHistoryAndChangesThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const std::string plan = "file://" + (project.root / "PLAN.md").string();

  const ProcessRun shown = project.run({"source", "show", "plan"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  const std::string head = lines_of(shown.out).front();
  EXPECT_TRUE(head.ends_with(" plan r1 " + plan)) << shown.out;
  EXPECT_EQ(shown.out, head + "\nContent omitted; use --content to read it.\n");
  EXPECT_EQ(project.run({"source", "show", plan, "--content", "--start-line", "3", "--end-line", "3"}).out,
            head + "\nDraw it.\n\n");

  const ProcessRun history = project.run({"source", "history", head.substr(0, 26)});
  ASSERT_EQ(history.exit, 0) << history.err;
  for (const std::string& line : lines_of(history.out))
    EXPECT_NE(line.find(" source."), std::string::npos) << line;

  const ProcessRun window = project.run({"source", "changes"});
  ASSERT_EQ(window.exit, 0) << window.err;
  EXPECT_EQ(member_line(window.out, "ok"), "true");
  const std::string processed = member_line(window.out, "next_after_revision_when_processed");

  write_file(project.root / "PLAN.md", "# Design\n\nDraw it twice.\n");
  check_cases(
      {{{"--project", project.root.string(), "source", "show", "plan", "--content"},
        1,
        kNothing,
        {Expect::Exact,
         "SourceConflict: source fingerprint conflict: source bytes changed since indexing; reindex and "
         "obtain a new reference\n"}}});

  fs::remove(project.root / "PLAN.md");
  ASSERT_EQ(project.run({"search", "x"}).exit, 1);  // the refresh finds the plan gone
  const ProcessRun stale = project.run({"source", "changes", "--after-revision", processed});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(member_line(stale.out, "ok"), "false");
  EXPECT_EQ(member_line(stale.out, "pending_source_total"), "1");
  EXPECT_EQ(member_line(stale.out, "next_after_revision_when_processed"), "null");
  EXPECT_TRUE(stale.err.starts_with("SourceStale: ")) << stale.err;
}

// The answer never looks at the project; the JSON form is the golden file's,
// with the build's operating system and processor masked.
TEST(KivEntry, CapabilitiesAnswerBeforeAnyProject) {
  const ProcessRun text = kiv({"capabilities", "--project", "/does/not/exist"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("kiv 0.5.1 \u2014 host protocol 1\n"));
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 47);

  ProcessRun json = kiv({"--json", "capabilities", "--project", "/does/not/exist"});
  ASSERT_EQ(json.exit, 0) << json.err;
  for (const char* key : {"\"arch\": \"", "\"os\": \""}) {
    const size_t at = json.out.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + std::strlen(key);
    const std::string masked = std::string(key[1] == 'a' ? "<arch>" : "<os>");
    json.out.replace(from, json.out.find('"', from) - from, masked);
  }
  std::ifstream golden(KIV_E2E_DIR "/golden/capabilities.json");
  EXPECT_EQ(json.out, std::string(std::istreambuf_iterator<char>(golden), {}));

  check_cases({
      {{"capabilities", "--protocol-version", "2", "--require", "a b"},
       1,
       kNothing,
       {Expect::Prefix, "ProtocolUnsupported: host protocol version 2 is not supported"}},
      {{"--json", "capabilities", "--require", "zz", "--require", "aa", "--require", "work.read"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"CapabilityUnavailable\",\"message\":\"required host capabilities are unavailable\","
        "\"details\":{\"runtime_write_performed\":false,\"source_write_performed\":false,\"unknown\":[\"aa\","
        "\"zz\"],\"unsupported\":[]}}\n"}},
  });
}

}  // namespace

namespace {

// A project made as a user makes one: `git init`, then `kiv init` previewed
// and accepted; its intake ledger holds INTAKE-001 to INTAKE-004. Empty when
// git is unavailable.
std::string init_intake_project(const fs::path& root) {
  fs::create_directory(root);
  const ProcessRun git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
  if (git.exit != 0) return {};
  write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n\n# Ship\n\nSend it.\n");
  const ProcessRun preview = kiv({"--project", root.string(), "init"});
  EXPECT_EQ(preview.exit, 0) << preview.err;
  const std::string needle = "\n    \"fingerprint\": \"";
  const size_t at = preview.out.find(needle);
  EXPECT_NE(at, std::string::npos) << preview.out;
  if (at == std::string::npos) return {};
  const size_t start = at + needle.size();
  const std::string fingerprint = preview.out.substr(start, preview.out.find('"', start) - start);
  const ProcessRun accepted =
      kiv({"--project", root.string(), "init", "--accept", "--expected-preview", fingerprint});
  EXPECT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  return root.string();
}

// The entries of a top-level array member of a pretty JSON text, one per line.
size_t array_length(const std::string& json, const std::string& key) {
  const std::string needle = "\n  \"" + key + "\": [\n";
  const size_t at = json.find(needle);
  if (at == std::string::npos) return 0;
  const size_t end = json.find("\n  ]", at);
  size_t count = 0;
  for (size_t p = json.find("\n    \"", at + 1); p != std::string::npos && p < end;
       p = json.find("\n    \"", p + 1))
    ++count;
  return count;
}

// The project's revision as the read-only doctor sees it.
uint64_t project_revision(const std::string& project) {
  const ProcessRun doctor = kiv({"--project", project, "--json", "doctor"});
  EXPECT_EQ(doctor.exit, 0) << doctor.err;
  const std::string revision = member_line(doctor.out, "project_revision");
  return revision.empty() || revision[0] < '0' || revision[0] > '9' ? 0 : std::stoull(revision);
}

}  // namespace

TEST(KivDoctor, ReadsAHealthyProjectReportsStrayFilesAndKeepsThem) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "doctor";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";

  for (const char* cap : {"0", "1073741825"}) {
    // Refused before the database opens: a missing database would fail otherwise.
    const ProcessRun refused = kiv({"--project", "/does/not/exist", "doctor", "--max-bytes", cap});
    EXPECT_EQ(refused.exit, 1) << cap;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "InvalidInput: invalid input: doctor artifact read cap must be 1..1073741824 bytes\n");
  }

  const ProcessRun healthy = kiv({"--project", project, "--json", "doctor"});
  ASSERT_EQ(healthy.exit, 0) << healthy.err << healthy.out;
  EXPECT_TRUE(healthy.out.starts_with("{\n  \"ok\": true,\n  \"application_id\": ")) << healthy.out;
  EXPECT_EQ(member_line(healthy.out, "findings"), "[]");
  EXPECT_EQ(member_line(healthy.out, "read_only"), "true");
  EXPECT_EQ(member_line(healthy.out, "database_ok"), "true");
  EXPECT_EQ(array_length(healthy.out, "limitations"), 3u) << healthy.out;
  // Declared order: the database facts first, then the diagnosis.
  EXPECT_LT(healthy.out.find("\"foreign_key_violations\""), healthy.out.find("\"database_ok\""));
  EXPECT_LT(healthy.out.find("\"checked_at\""), healthy.out.find("\"findings\""));

  const ProcessRun text = kiv({"--project", project, "doctor"});
  ASSERT_EQ(text.exit, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Doctor (read only)\nDatabase intact: true\nProject revision: "))
      << text.out;
  // The store's size and its largest tables, as the JSON form gives them.
  const std::string store_line =
      "Store: " + member_line(healthy.out, "store_bytes") + " bytes; largest tables: ";
  EXPECT_NE(text.out.find("Findings: 0\n" + store_line), std::string::npos) << text.out;
  EXPECT_TRUE(
      text.out.ends_with("\nNo repair was applied. Select one named repair with "
                         "--expected-revision and --reason when appropriate.\n"))
      << text.out;
  EXPECT_EQ(nlohmann::json::parse(healthy.out)["largest_tables"].size(), 5u) << healthy.out;

  const ProcessRun database_only = kiv({"--project", project, "doctor", "--database-only"});
  EXPECT_EQ(database_only.exit, 0) << database_only.err;
  EXPECT_TRUE(
      database_only.out.starts_with("Database only\nSchema: 8\nIntegrity: ok\nForeign-key violations: "
                                    "0\n" +
                                    store_line))
      << database_only.out;

  // A repair at another revision, or of an object that is not there, changes nothing.
  const std::string revision = member_line(healthy.out, "project_revision");
  const std::string unknown = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const ProcessRun stale = kiv({"--project", project, "doctor", "repair", "expire-claim", "--id", unknown,
                                "--expected-revision", "1", "--reason", "r"});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.err, "RevisionConflict: revision conflict: expected 1, actual " + revision + "\n");
  const ProcessRun missing = kiv({"--project", project, "doctor", "repair", "expire-claim", "--id", unknown,
                                  "--expected-revision", revision, "--reason", "r"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: claim " + unknown + "\n");
  EXPECT_EQ(member_line(kiv({"--project", project, "--json", "doctor"}).out, "project_revision"), revision);

  // A stray file in managed storage is a warning, and stays where it is.
  write_file(root / ".kiv/artifacts/stray.bin", "stray");
  const ProcessRun stray = kiv({"--project", project, "--json", "doctor"});
  EXPECT_EQ(stray.exit, 1);
  EXPECT_EQ(stray.err,
            "{\"code\":\"Storage\",\"message\":\"storage error: doctor found unresolved problems; inspect "
            "findings (no repairs applied)\"}\n");
  EXPECT_EQ(member_line(stray.out, "ok"), "false");
  EXPECT_NE(stray.out.find("\"code\": \"orphan_artifact\",\n      \"severity\": \"warning\""),
            std::string::npos)
      << stray.out;
  EXPECT_EQ(slurp(root / ".kiv/artifacts/stray.bin"), "stray");

  // Without a manifest the sources cannot be compared; findings come sorted by code.
  fs::rename(root / ".kiv/project.toml", root / "manifest.bak");
  const ProcessRun unmapped = kiv({"--project", project, "--json", "doctor"});
  fs::rename(root / "manifest.bak", root / ".kiv/project.toml");
  EXPECT_EQ(unmapped.exit, 1);
  const size_t orphan = unmapped.out.find("\"code\": \"orphan_artifact\"");
  const size_t manifest = unmapped.out.find("\"code\": \"source_manifest_unavailable\"");
  ASSERT_NE(manifest, std::string::npos) << unmapped.out;
  EXPECT_LT(orphan, manifest) << unmapped.out;
}

TEST(KivManagement, AssessPrintsJsonAndManageRefusesAnOversizedOrIncompleteInput) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "manage";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";

  const ProcessRun assess = kiv({"--project", project, "work", "assess", "--work", "INTAKE-001"});
  ASSERT_EQ(assess.exit, 0) << assess.err;
  EXPECT_TRUE(assess.out.starts_with("{\n")) << assess.out;
  EXPECT_EQ(member_line(assess.out, "read_only"), "false");
  EXPECT_EQ(member_line(assess.out, "freshness_basis"), "\"source_refresh\"");

  const ProcessRun missing = kiv({"--project", project, "work", "assess", "--work", "NOPE-1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");

  // The input file is the project argument's, not the working directory's.
  write_file(root / "big.json", std::string(65537, ' '));
  const ProcessRun big = kiv({"--project", project, "work", "manage", "--input", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_NE(big.err.find("65536"), std::string::npos) << big.err;

  write_file(root / "partial.json",
             "{\"work\":\"INTAKE-001\",\"session\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"expected_revision\":1,"
             "\"request_key\":\"k\",\"contract_fingerprint\":\"sha256:0\"}");
  write_file(root / "unbound.json",
             "{\"work\":\"INTAKE-001\",\"session\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"expected_revision\":1,"
             "\"request_key\":\"k\",\"observation\":{}}");
  const std::pair<const char*, std::string> refusals[] = {
      {"partial.json", "  Member: /observation\n  Expected: a required member\n"},
      {"unbound.json", "  Member: /observation/observed_at\n  Expected: a required member\n"},
      {"PLAN.md", ""}};
  for (const auto& [file, details] : refusals) {
    const ProcessRun refused = kiv({"--project", project, "work", "manage", "--input", file});
    EXPECT_EQ(refused.exit, 1) << file;
    EXPECT_EQ(refused.err,
              "InvalidInput: invalid input: management input requires work, session, expected_revision, "
              "request_key, contract_fingerprint and observation\n" +
                  details)
        << file;
  }
}

TEST(KivEvent, AppendPrintsTheEventAndTheStoreJudgesItsPayloadAndImportance) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "events";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  const uint64_t revision = project_revision(project);
  const std::string expected = std::to_string(revision);

  auto append = [&](std::vector<std::string> more, const std::string& at) {
    std::vector<std::string> args = {
        "--project",           project, "event", "append", "--type", "agent.note", "--summary", "s",
        "--expected-revision", at};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };

  const ProcessRun stale = append({}, std::to_string(revision - 1));
  EXPECT_EQ(stale.exit, 1);
  EXPECT_TRUE(stale.err.starts_with("RevisionConflict: ")) << stale.err;

  write_file(root / "array.json", "[1, 2]");
  write_file(root / "reserved.json", "{\"mcp_operation_id\": \"x\"}");
  write_file(root / "broken.json", "{");
  struct Refusal {
    std::vector<std::string> more;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--payload", "array.json"}, "object"},
      {{"--payload", "reserved.json"}, "MCP operation correlation is reserved for the runtime"},
      {{"--payload", "broken.json"}, "InvalidInput: invalid input: event payload: "},
      {{"--importance", "urgent"}, "importance"},
  };
  for (const auto& r : refusals) {
    const ProcessRun refused = append(r.more, expected);
    EXPECT_EQ(refused.exit, 1) << r.more.back();
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << refused.err;
  }
  EXPECT_EQ(project_revision(project), revision);  // nothing refused was appended

  const ProcessRun appended = append({}, expected);
  ASSERT_EQ(appended.exit, 0) << appended.err;
  ASSERT_GT(appended.out.size(), 33u) << appended.out;
  EXPECT_TRUE(appended.out.starts_with("Event: ")) << appended.out;
  EXPECT_EQ(appended.out.substr(33),
            " (agent.note)\nSummary: s\nRevision: " + std::to_string(revision + 1) + "\n")
      << appended.out;
}

TEST(KivEvent, ConcurrentAppendsAtOneRevisionCommitExactlyOne) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "race";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  const std::string expected = std::to_string(project_revision(project));

  constexpr int kWriters = 8;
  std::vector<ProcessRun> runs(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      runs[i] = kiv({"--project", project, "event", "append", "--type", "agent.note", "--summary",
                     "writer " + std::to_string(i), "--expected-revision", expected});
    });
  }
  for (auto& w : writers) w.join();
  int appended = 0;
  int conflicts = 0;
  for (const auto& run : runs) {
    if (run.exit == 0) ++appended;
    if (run.exit == 1 && run.err.starts_with("RevisionConflict: ")) ++conflicts;
  }
  EXPECT_EQ(appended, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(project_revision(project), std::stoull(expected) + 1);
  const ProcessRun check = kiv({"--project", project, "doctor", "--database-only"});
  EXPECT_NE(check.out.find("\nIntegrity: ok\n"), std::string::npos) << check.out;
}

namespace {

// A project without Git whose store `status` created, and the runtime
// command lines run on it.
struct RuntimeProject {
  RuntimeProject() {
    write_file(root / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
               "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write_file(root / "work.yaml", kStatusLedger);
    write_file(root / ".kiv" / "state.db", "");
    status = kiv({"--project", root.string(), "status"});
  }
  ProcessRun run(std::vector<std::string> args, const std::string& program = KIV_BINARY) const {
    args.insert(args.begin(), {"--project", root.string()});
    return run_program(program, program, args);
  }
  std::string text_member(const std::string& json, const std::string& key) const {
    std::string value = member_line(json, key);
    return value.size() >= 2 && value.front() == '"' ? value.substr(1, value.size() - 2) : value;
  }
  // A write: one event appended at the current revision.
  void write_event() const {
    const ProcessRun appended = run({"event", "append", "--type", "agent.note", "--summary", "s",
                                     "--expected-revision", std::to_string(revision())});
    EXPECT_EQ(appended.exit, 0) << appended.err;
  }
  uint64_t revision() const { return project_revision(root.string()); }
  std::string preview(const std::string& backup) const {
    const ProcessRun run_preview = run({"runtime", "restore-preview", "--backup", backup});
    EXPECT_EQ(run_preview.exit, 0) << run_preview.err;
    return text_member(run_preview.out, "fingerprint");
  }

  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "runtime";
  ProcessRun status;
};

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

namespace {

// A program started in the background, killed and reaped when the value goes.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A group of its own, so that its children (a shell, a sleep holding a lock) go with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Its output is of no interest: the tests look at what it leaves on disk.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Background() { stop(); }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Kills it and its group with SIGKILL and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits up to five seconds for `path` to appear.
bool wait_for(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

}  // namespace

TEST(KivRuntime, BindingBackupAndCheckOfARealProject) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;

  const ProcessRun binding = project.run({"runtime", "binding"});
  ASSERT_EQ(binding.exit, 0) << binding.err;
  EXPECT_EQ(project.run({"--json", "runtime", "binding"}).out, binding.out);
  EXPECT_EQ(member_line(binding.out, "version"), "1");
  EXPECT_NE(binding.out.find("\"path\": \"program/kiv.exe\""), std::string::npos) << binding.out;
  std::ofstream(root / ".kiv" / "project.toml", std::ios::app) << "# a comment\n";
  const ProcessRun commented = project.run({"runtime", "binding"});
  ASSERT_EQ(commented.exit, 0) << commented.err;
  EXPECT_NE(member_line(commented.out, "configuration_fingerprint"),
            member_line(binding.out, "configuration_fingerprint"));

  write_file(root / ".kiv" / "clients" / "a.json", "{}");
  write_file(root / ".kiv" / "foo.lock", "");
  write_file(root / ".kiv" / "workspace-credentials.json", "{\"secret_key\":\"S\"}");
  fs::create_symlink(root / "work.yaml", root / ".kiv" / "linked");
  const ProcessRun linked = project.run({"runtime", "backup", "--output", "bk"});
  EXPECT_EQ(linked.exit, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err,
            "SourceConflict: source fingerprint conflict: runtime snapshots refuse symlinked entries\n");
  EXPECT_FALSE(fs::exists(root / "bk"));
  fs::remove(root / ".kiv" / "linked");
  // "\\" is a separator in the format: such a name could never be matched again.
  write_file(root / ".kiv" / "a\\b", "x");
  const ProcessRun backslash = project.run({"runtime", "backup", "--output", "bk"});
  EXPECT_EQ(backslash.err,
            "RuleViolation: rule violation: snapshot paths must be relative without traversal\n");
  EXPECT_FALSE(fs::exists(root / "bk"));
  fs::remove(root / ".kiv" / "a\\b");

  // Relative to the project root, whatever the working directory; a reader
  // without a lease keeps the store's log beside it, which is not captured.
  ProcessRun backup;
  {
    std::optional<Background> reader;
    const fs::path ready = root / "reader-ready";
    if (fs::exists("/usr/bin/sqlite3")) {
      reader.emplace(
          "/usr/bin/sqlite3",
          std::vector<std::string>{(root / ".kiv" / "state.db").string(), "SELECT count(*) FROM projects;",
                                   ".shell touch " + ready.string() + "; sleep 20"});
      ASSERT_TRUE(wait_for(ready));
      ASSERT_TRUE(fs::exists(root / ".kiv" / "state.db-wal"));
    }
    backup = project.run({"runtime", "backup", "--output", "bk"});
  }
  ASSERT_EQ(backup.exit, 0) << backup.err;
  EXPECT_EQ(member_line(backup.out, "phase"), "\"completed\"");
  const fs::path bk = root / "bk";
  EXPECT_EQ(project.text_member(backup.out, "backup"), bk.string());
  for (const char* present : {"snapshot.json", "program/kiv.exe", "runtime/state.db", "runtime/project.toml",
                              "runtime/clients/a.json"})
    EXPECT_TRUE(fs::is_regular_file(bk / present)) << present;
  for (const char* absent :
       {"program/kiv-mcp.exe", "runtime/foo.lock", "runtime/workspace-credentials.json",
        "runtime/state.db-wal", "runtime/state.db-journal", "runtime/state.db-runtime.lock"})
    EXPECT_FALSE(fs::exists(bk / absent)) << absent;
  EXPECT_NE(fs::status(bk / "program/kiv.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Byte 18 of a database file is 1 in rollback-journal mode, 2 in WAL mode.
  EXPECT_EQ(slurp(bk / "runtime/state.db").at(18), 1);
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(bk / "sources"))
    copies += entry.path().extension() == ".bin";
  EXPECT_EQ(copies, 1u);

  // Refusals before anything is written: the caller's SHA assertion must be a
  // full Git SHA, and a companion must be a bounded regular file.
  const ProcessRun short_sha = project.run({"runtime", "backup", "--output", "bk3", "--source-sha", "abc"});
  EXPECT_EQ(
      short_sha.err,
      "InvalidInput: invalid input: source-sha must be a full Git SHA; this remains a caller assertion\n");
  const ProcessRun folder_companion =
      project.run({"runtime", "backup", "--output", "bk3", "--companion", "bk"});
  EXPECT_EQ(folder_companion.err, "InvalidInput: invalid input: snapshot needs a bounded regular file\n");
  EXPECT_FALSE(fs::exists(root / "bk3"));
  write_file(root / "mcp-program", "companion bytes");
  const std::string sha(40, 'A');
  const ProcessRun companion = project.run(
      {"runtime", "backup", "--output", "bk3", "--companion", "mcp-program", "--source-sha", sha});
  ASSERT_EQ(companion.exit, 0) << companion.err;
  EXPECT_EQ(slurp(root / "bk3" / "program" / "kiv-mcp.exe"), "companion bytes");
  EXPECT_NE(companion.out.find("\"caller_source_sha\": \"" + sha + "\""), std::string::npos);
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk3"}).exit, 0);
  // The companion is bound by the bytes at its original path.
  write_file(root / "mcp-program", "rebuilt companion");
  EXPECT_EQ(project.run({"runtime", "restore-preview", "--backup", "bk3"}).err,
            "SourceConflict: source fingerprint conflict: companion executable no longer matches its backup "
            "binding\n");
  // A copy of the project elsewhere is another root: the backup is not its own.
  const fs::path copied = root.parent_path() / "copied";
  fs::copy(root, copied, fs::copy_options::recursive);
  EXPECT_EQ(run_program(KIV_BINARY, KIV_BINARY,
                        {"--project", copied.string(), "runtime", "restore-preview", "--backup",
                         (root / "bk").string()})
                .err,
            "SourceConflict: source fingerprint conflict: restore is bound to the original canonical project "
            "root\n");

  for (const char* output : {"bk", ".kiv/x"}) {
    const ProcessRun again = project.run({"runtime", "backup", "--output", output});
    EXPECT_EQ(again.exit, 1) << output;
    EXPECT_EQ(again.err,
              "SourceConflict: source fingerprint conflict: backup needs a new directory outside .kiv\n");
  }
  EXPECT_FALSE(fs::exists(root / ".kiv" / "x"));

  // A relative backup of `check` is taken below the project value as typed.
  const std::string relative_project = fs::relative(root, fs::current_path()).string();
  const ProcessRun checked = run_program(
      KIV_BINARY, KIV_BINARY, {"--project", relative_project, "runtime", "check", "--backup", "bk"});
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(member_line(checked.out, "phase"), "\"verified\"");
  EXPECT_EQ(member_line(checked.out, "target_matches_checked"), "false");

  const std::string manifest = slurp(bk / "snapshot.json");
  const std::string database = slurp(bk / "runtime/state.db");
  auto check_fails = [&](const std::string& expected_error) {
    const ProcessRun run = project.run({"runtime", "check", "--backup", "bk"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(first_line(run.err), expected_error);
  };
  std::string flat;
  for (char c : manifest) {
    if (c == '\n')
      flat += "\n\t";
    else
      flat += c;
  }
  fs::remove(bk / "snapshot.json");
  write_file(bk / "snapshot.json", flat);
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk"}).exit, 0) << "indentation is not sealed";
  std::string edited = manifest;
  const size_t created = edited.find("\"created_at\": ") + 14;
  edited[created] = edited[created] == '9' ? '8' : '9';
  fs::remove(bk / "snapshot.json");
  write_file(bk / "snapshot.json", edited);
  check_fails("SourceConflict: source fingerprint conflict: unsupported or altered snapshot manifest");
  fs::remove(bk / "snapshot.json");
  write_file(bk / "snapshot.json", manifest);

  std::string flipped = database;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  write_file(bk / "runtime/state.db", flipped);
  check_fails("SourceConflict: source fingerprint conflict: backup payload differs: runtime/state.db");
  write_file(bk / "runtime/state.db", database);
  write_file(bk / "runtime/state.db-wal", "");
  check_fails(
      "SourceConflict: source fingerprint conflict: sealed database must not have sidecars or a pending "
      "restore");
  fs::remove(bk / "runtime/state.db-wal");
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk"}).exit, 0);

  // A ledger the reader refuses is recorded stale; nothing stale is captured.
  write_file(root / "work.yaml", "work_items: [\n");
  project.run({"status"});
  const ProcessRun stale = project.run({"runtime", "backup", "--output", "bk2"});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err, "SourceStale: source is stale: snapshot requires fresh registered sources\n");
  EXPECT_FALSE(fs::exists(root / "bk2"));
}

TEST(KivRuntime, PreviewRestoreAndRecoveryOfARealProject) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  const fs::path kiv_dir = root / ".kiv";
  const uint64_t at_backup = project.revision();
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  // Credentials are neither captured nor compared: a key rotation blocks no restore.
  write_file(kiv_dir / "workspace-credentials.json", "{\"secret_key\":\"rotated\"}");

  // One fingerprint for an unchanged project, with or without sidecars; a write changes it.
  const std::string first = project.preview("bk");
  EXPECT_TRUE(first.starts_with("sha256:")) << first;
  EXPECT_EQ(project.run({"runtime", "restore-preview", "--backup", "bk"}).out.find("credentials"),
            std::string::npos);
  EXPECT_EQ(project.preview("bk"), first);
  if (fs::exists("/usr/bin/sqlite3")) {
    const fs::path ready = root / "reader-ready";
    Background reader("/usr/bin/sqlite3", {(kiv_dir / "state.db").string(), "SELECT count(*) FROM projects;",
                                           ".shell touch " + ready.string() + "; sleep 20"});
    ASSERT_TRUE(wait_for(ready));
    ASSERT_TRUE(fs::exists(kiv_dir / "state.db-wal"));
    const std::string with_sidecars = project.preview("bk");
    EXPECT_EQ(project.preview("bk"), with_sidecars);
  }
  project.write_event();
  const ProcessRun moved = project.run({"runtime", "restore-preview", "--backup", "bk"});
  ASSERT_EQ(moved.exit, 0) << moved.err;
  const std::string reviewed = project.text_member(moved.out, "fingerprint");
  EXPECT_NE(reviewed, first);
  EXPECT_EQ(member_line(moved.out, "current_revision"), std::to_string(at_backup + 1));
  EXPECT_EQ(member_line(moved.out, "history_after_restore_revision_will_be_removed"), "true");

  const ProcessRun unacknowledged =
      project.run({"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed});
  EXPECT_EQ(unacknowledged.err,
            "InvalidInput: invalid input: restore requires explicit offline acknowledgement\n");
  const ProcessRun stale = project.run(
      {"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed + " ", "--offline"});
  EXPECT_EQ(stale.err,
            "SourceConflict: source fingerprint conflict: restore preview is stale; review a new preview\n");

  {
    // A client holding the shared lease keeps the store from being restored.
    const fs::path ready = root / "lease-ready";
    Background client("/usr/bin/flock", {"-s", (kiv_dir / "state.db-runtime.lock").string(), "-c",
                                         "touch " + ready.string() + "; sleep 20"});
    if (client.started() && wait_for(ready)) {
      const ProcessRun busy =
          project.run({"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed, "--offline"});
      EXPECT_EQ(
          busy.err,
          "Storage: storage error: runtime is in use or an offline restore is active; close KIV clients and "
          "retry\n");
      EXPECT_FALSE(fs::exists(kiv_dir / "restores"));
    }
  }

  // A rebuilt program is refused; the retained copy restores.
  const fs::path rebuilt = root / "rebuilt-kiv";
  fs::copy_file(KIV_BINARY, rebuilt);
  std::ofstream(rebuilt, std::ios::app | std::ios::binary) << '\0';
  const ProcessRun other_build =
      project.run({"runtime", "restore-preview", "--backup", "bk"}, rebuilt.string());
  EXPECT_EQ(
      other_build.err,
      "SourceConflict: source fingerprint conflict: executing CLI differs from backup; explicitly run the "
      "retained matching executable\n");
  const std::string before_bytes = slurp(kiv_dir / "state.db");
  const std::string retained = (root / "bk" / "program" / "kiv.exe").string();
  const ProcessRun restored = project.run(
      {"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed, "--offline"}, retained);
  ASSERT_EQ(restored.exit, 0) << restored.err;
  EXPECT_EQ(member_line(restored.out, "phase"), "\"completed\"");
  EXPECT_EQ(member_line(restored.out, "project_revision"), std::to_string(at_backup));
  EXPECT_EQ(project.revision(), at_backup);
  const std::string id = project.text_member(restored.out, "restore_id");
  const fs::path restore_dir = kiv_dir / "restores" / id;
  EXPECT_EQ(slurp(restore_dir / "rollback" / "state.db"), before_bytes);
  EXPECT_FALSE(fs::exists(restore_dir / "candidate.db"));
  EXPECT_FALSE(fs::exists(kiv_dir / "state.db-restore.pending"));
  EXPECT_NE(slurp(restore_dir / "receipt.json").find("\n  \"phase\": \"completed\",\n"), std::string::npos);

  // Pending again, as if the restore had stopped before removing its marker:
  // every store open refuses, the status still answers, recovery finishes.
  write_file(kiv_dir / "state.db-restore.pending", id);
  const ProcessRun blocked = project.run({"event", "append", "--type", "agent.note", "--summary", "s",
                                          "--expected-revision", std::to_string(at_backup)});
  const ProcessRun history = project.run({"event", "history"});
  for (const ProcessRun* refused : {&blocked, &history}) {
    EXPECT_EQ(refused->exit, 1);
    EXPECT_EQ(refused->out, "");
    EXPECT_EQ(
        refused->err,
        "Storage: storage error: runtime restore is pending; inspect runtime restore-status and recover "
        "before opening KIV\n");
  }
  const ProcessRun pending = project.run({"runtime", "restore-status"});
  ASSERT_EQ(pending.exit, 0) << pending.err;
  EXPECT_EQ(member_line(pending.out, "pending"), "true");
  EXPECT_NE(pending.out.find("\"id\": \"" + id + "\""), std::string::npos) << pending.out;
  write_file(kiv_dir / "state.db-restore.pending", id + "\n");
  EXPECT_EQ(project.run({"runtime", "restore-status"}).err,
            "SourceConflict: source fingerprint conflict: invalid restore marker\n");
  write_file(kiv_dir / "state.db-restore.pending", id);
  EXPECT_EQ(project.run({"runtime", "restore-recover"}).err,
            "InvalidInput: invalid input: recovery requires explicit offline acknowledgement\n");
  const ProcessRun recovered = project.run({"runtime", "restore-recover", "--offline"});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_FALSE(fs::exists(kiv_dir / "state.db-restore.pending"));
  const ProcessRun status_at_backup = project.run({"--json", "status"});
  ASSERT_EQ(status_at_backup.exit, 0) << status_at_backup.err;
  EXPECT_EQ(member_line(status_at_backup.out, "project_revision"), std::to_string(at_backup));
  const ProcessRun idle = project.run({"runtime", "restore-status"});
  EXPECT_EQ(member_line(idle.out, "pending"), "false");
  EXPECT_EQ(member_line(idle.out, "receipt"), "null");

  std::ofstream(kiv_dir / "project.toml", std::ios::app) << "# edited\n";
  EXPECT_EQ(
      project.run({"runtime", "restore-preview", "--backup", "bk"}).err,
      "SourceConflict: source fingerprint conflict: known runtime/configuration file changed or is missing: "
      "project.toml; restore never overwrites it\n");
}

namespace {

// Runs of each kill loop and MiB of runtime files under `.kiv`: two runs
// over 10 MiB here; KIV_E2E_KILL_RUNS=20 KIV_E2E_KILL_MIB=200 is the long run.
int kill_setting(const char* name, int fallback) {
  const char* asked = std::getenv(name);
  return asked != nullptr ? std::max(1, std::atoi(asked)) : fallback;
}

// Starts `kiv args`, kills it after `delay`, and reaps it.
void run_killed(const RuntimeProject& project, std::vector<std::string> args,
                std::chrono::microseconds delay) {
  args.insert(args.begin(), {"--project", project.root.string()});
  Background run(KIV_BINARY, args);
  std::this_thread::sleep_for(delay);
  run.stop();
}

// The wall time of `run`, so that kills can be spread over a whole run.
template <typename Run>
std::chrono::microseconds timed(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// A random point in [0, 1.2 * whole): most kills land inside the run, a few after it.
std::chrono::microseconds kill_point(std::chrono::microseconds whole) {
  return std::chrono::microseconds(std::rand() % std::max<int64_t>(1, whole.count() * 6 / 5));
}

}  // namespace

// A backup or a restore killed at any point never leaves a sealed manifest
// that fails its check, nor a store that no command can open.
TEST(KivRuntime, KilledBackupsAndRestoresLeaveNothingHalfDone) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path kiv_dir = project.root / ".kiv";
  const int files = kill_setting("KIV_E2E_KILL_MIB", 10) * 4;
  for (int i = 0; i < files; ++i)
    write_file(kiv_dir / "bulk" / (std::to_string(i) + ".bin"), std::string(1 << 18, static_cast<char>(i)));
  const uint64_t at_backup = project.revision();
  ProcessRun backup;
  const auto backup_time = timed([&] { backup = project.run({"runtime", "backup", "--output", "bk"}); });
  ASSERT_EQ(backup.exit, 0) << backup.err;
  const unsigned seed = static_cast<unsigned>(std::time(nullptr));
  std::srand(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int runs = kill_setting("KIV_E2E_KILL_RUNS", 2);

  int sealed = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string output = "killed-" + std::to_string(i);
    run_killed(project, {"runtime", "backup", "--output", output}, kill_point(backup_time));
    if (fs::exists(project.root / output / "snapshot.json")) {
      ++sealed;
      const ProcessRun check = project.run({"runtime", "check", "--backup", output});
      EXPECT_EQ(check.exit, 0) << output << ": " << check.err;
    }
    fs::remove_all(project.root / output);  // the loop's copies would fill the disk
  }

  // One restore run whole, to time it; then restores killed anywhere in such a run.
  project.write_event();
  ProcessRun restored;
  const std::string first = project.preview("bk");
  const auto restore_time = timed([&] {
    restored =
        project.run({"runtime", "restore", "--backup", "bk", "--expected-preview", first, "--offline"});
  });
  ASSERT_EQ(restored.exit, 0) << restored.err;
  int pending = 0;
  for (int i = 0; i < runs; ++i) {
    project.write_event();
    const uint64_t before = project.revision();
    const std::string reviewed = project.preview("bk");
    run_killed(project, {"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed, "--offline"},
               kill_point(restore_time));
    if (fs::exists(kiv_dir / "state.db-restore.pending")) {
      ++pending;
      const ProcessRun recovered = project.run({"runtime", "restore-recover", "--offline"});
      EXPECT_EQ(recovered.exit, 0) << recovered.err;
      EXPECT_EQ(project.revision(), at_backup);
    } else {
      const uint64_t now = project.revision();
      EXPECT_TRUE(now == before || now == at_backup) << now;
    }
    const ProcessRun status = project.run({"status"});
    EXPECT_EQ(status.exit, 0) << status.err;
  }
  std::cout << "killed backups sealed: " << sealed << "/" << runs << "; killed restores pending: " << pending
            << "/" << runs << " (whole backup " << backup_time.count() / 1000 << " ms, restore "
            << restore_time.count() / 1000 << " ms)\n";
}

// A restore put back to "journal prepared, marker written": recovery finishes
// it, also after some recorded sidecars are gone (removed by the restore's own
// interrupted step), and refuses every state it did not record.
TEST(KivRuntime, RecoveryResumesOnlyTheStatesItRecorded) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path kiv_dir = project.root / ".kiv";
  const uint64_t at_backup = project.revision();
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  project.write_event();
  ProcessRun restored;
  {
    // A reader without a lease keeps the log and its index beside the store, so both are rolled back too.
    const fs::path ready = project.root / "reader-ready";
    std::optional<Background> reader;
    if (fs::exists("/usr/bin/sqlite3")) {
      reader.emplace(
          "/usr/bin/sqlite3",
          std::vector<std::string>{(kiv_dir / "state.db").string(), "SELECT count(*) FROM projects;",
                                   ".shell touch " + ready.string() + "; sleep 20"});
      ASSERT_TRUE(wait_for(ready));
    }
    const std::string reviewed = project.preview("bk");
    restored =
        project.run({"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed, "--offline"});
  }
  ASSERT_EQ(restored.exit, 0) << restored.err;
  const std::string id = project.text_member(restored.out, "restore_id");
  const fs::path restore_dir = kiv_dir / "restores" / id;
  if (fs::exists("/usr/bin/sqlite3")) {
    EXPECT_TRUE(fs::exists(restore_dir / "rollback" / "state.db-wal"));
  }
  const std::string completed = slurp(restore_dir / "receipt.json");
  std::string prepared = completed;
  const std::string completed_phase = "\n  \"phase\": \"completed\",";
  prepared.replace(prepared.find(completed_phase), completed_phase.size(), "\n  \"phase\": \"prepared\",");

  // The database files as they were before the restore, its journal prepared, the marker written.
  auto make_pending = [&](const std::string& receipt) {
    for (const char* name : {"state.db-wal", "state.db-shm", "state.db-journal"}) fs::remove(kiv_dir / name);
    for (const auto& entry : fs::directory_iterator(restore_dir / "rollback")) {
      fs::remove(kiv_dir / entry.path().filename());
      fs::copy_file(entry.path(), kiv_dir / entry.path().filename());
    }
    fs::remove(restore_dir / "candidate.db");
    fs::remove(restore_dir / "receipt.json");
    write_file(restore_dir / "receipt.json", receipt);
    write_file(kiv_dir / "state.db-restore.pending", id);
  };
  auto recover_refuses = [&](const std::string& message) {
    const ProcessRun run = project.run({"runtime", "restore-recover", "--offline"});
    EXPECT_EQ(run.exit, 1);
    EXPECT_EQ(run.err, "SourceConflict: source fingerprint conflict: " + message + "\n");
    EXPECT_TRUE(fs::exists(kiv_dir / "state.db-restore.pending"));
  };

  make_pending(prepared);
  fs::remove(kiv_dir / "state.db-wal");
  fs::remove(kiv_dir / "state.db-shm");
  const ProcessRun resumed = project.run({"runtime", "restore-recover", "--offline"});
  ASSERT_EQ(resumed.exit, 0) << resumed.err;
  EXPECT_FALSE(fs::exists(kiv_dir / "state.db-restore.pending"));
  EXPECT_EQ(project.revision(), at_backup);

  make_pending(prepared);
  std::ofstream(kiv_dir / "state.db", std::ios::app | std::ios::binary) << '\0';
  recover_refuses("database bytes changed outside the recorded restore; retain pending state for inspection");

  make_pending(prepared);
  write_file(restore_dir / "candidate.db", "not the snapshot's database");
  recover_refuses("staged restore bytes changed");

  std::string moved = prepared;
  const std::string rollback_path = "\"path\": \"rollback/state.db\"";
  moved.replace(moved.find(rollback_path), rollback_path.size(), "\"path\": \"rollback/other.db\"");
  make_pending(moved);
  recover_refuses("invalid rollback binding");

  make_pending(completed);
  recover_refuses("completed restore database no longer matches; never replay history replacement");
}

// A writer commits event after event while history is read: every read prints
// a whole page, or fails RevisionConflict having printed nothing.
TEST(KivEvent, HistoryBesideAWriterIsPrintedWholeOrRefused) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "busy";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  std::atomic<bool> reading{true};
  std::thread writer([&, revision = project_revision(project)]() mutable {
    for (int i = 0; i < 20 && reading; ++i) {
      const ProcessRun run = kiv({"--project", project, "event", "append", "--type", "agent.note",
                                  "--summary", "note", "--expected-revision", std::to_string(revision)});
      if (run.exit == 0) ++revision;
    }
  });
  for (int i = 0; i < 8; ++i) {
    const ProcessRun read = kiv({"--project", project, "--json", "event", "history", "--limit", "1000"});
    if (read.exit == 0) {
      EXPECT_TRUE(read.out.starts_with("{\n") && read.out.ends_with("\n}\n")) << read.out;
    } else {
      EXPECT_EQ(read.exit, 1);
      EXPECT_EQ(read.out, "");
      EXPECT_TRUE(read.err.starts_with("{\"code\":\"RevisionConflict\",")) << read.err;
    }
  }
  reading = false;
  writer.join();
}

TEST(KivWork, PrepareCompletionChecksARealReportBeforeAnythingIsRecorded) {
  StatusProject project(
      "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
      "  W-1: {title: One, status: in_progress, goals: [G-1], acceptance: [Works, Ships]}\n");
  const std::string sha(40, 'a');
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string report =
      "{\"version\":1,\"work_item\":\"W-1\",\"source_sha\":\"" + sha +
      "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":" + std::to_string(now - 1000) +
      ",\"checks\":[{\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":[\"Works\","
      "\"Ships\"]}]}";
  write_file(project.root() / "reports" / "r.json", report);
  write_file(project.root() / ".kiv" / "cache" / "r.json", report);
  // Errors print as text without --json.
  auto prepare = [&](const std::string& at, std::vector<std::string> more = {"--json"}) {
    std::vector<std::string> args = {"--project", project.project(), "work", "prepare-completion",
                                     "W-1",       "--report",        at,     "--evidence-key",
                                     "E-1",       "--source-sha",    sha};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };

  const ProcessRun checked = prepare("reports/r.json");
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(member_line(checked.out, "stage"), "\"report_validated\"");
  EXPECT_EQ(member_line(checked.out, "level_basis"), "\"caller_assertion\"");
  EXPECT_NE(checked.out.find("\"summary\": \"Completion report for W-1\""), std::string::npos) << checked.out;

  const ProcessRun runtime_state = prepare(".kiv/cache/r.json", {});
  EXPECT_EQ(runtime_state.exit, 1);
  EXPECT_EQ(runtime_state.out, "");
  EXPECT_EQ(runtime_state.err,
            "EvidenceMissing: required evidence missing: completion report cannot be the changing source or "
            "mutable runtime state\n");
  const ProcessRun bad_level = prepare("reports/r.json", {"--level", "bogus"});
  EXPECT_EQ(bad_level.exit, 1);
  EXPECT_EQ(bad_level.err, "InvalidInput: invalid input: invalid evidence level\n");
}

TEST(KivArtifact, AddCopiesIntoManagedStorageAndCatReadsTheExactBytes) {
  StatusProject project;
  ASSERT_EQ(kiv({"--project", project.project(), "status"}).exit, 0);
  const uint64_t revision = project_revision(project.project());
  const ProcessRun event = kiv({"--project", project.project(), "event", "append", "--type", "test.ran",
                                "--summary", "ran", "--expected-revision", std::to_string(revision)});
  ASSERT_EQ(event.exit, 0) << event.err;
  const std::string event_id = event.out.substr(7, 26);  // "Event: <id> (...)"

  const std::string bytes("log \xff line", 10);  // not UTF-8
  write_file(project.root() / "logs" / "run.log", bytes);
  auto add = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--project",
                                     project.project(),
                                     "artifact",
                                     "add",
                                     "logs/run.log",
                                     "--type",
                                     "log",
                                     "--mime",
                                     "text/plain",
                                     "--source-event",
                                     event_id,
                                     "--expected-revision",
                                     std::to_string(revision + 1)};
    args.insert(args.end(), more.begin(), more.end());
    return kiv(args);
  };
  const ProcessRun over = add({"--max-bytes", "9"});
  EXPECT_EQ(over.exit, 1);
  EXPECT_EQ(over.err,
            "InvalidInput: invalid input: artifact source must be a regular file within the byte limit\n");
  const ProcessRun added = add({});
  ASSERT_EQ(added.exit, 0) << added.err;
  ASSERT_TRUE(added.out.starts_with("Artifact: ")) << added.out;
  EXPECT_NE(added.out.find("\nBytes: 10\n"), std::string::npos) << added.out;
  EXPECT_NE(added.out.find("\nRevision: " + std::to_string(revision + 2) + "\n"), std::string::npos);
  const std::string id = added.out.substr(10, 26);

  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(project.root() / ".kiv" / "artifacts"))
    stored.push_back(entry);
  ASSERT_EQ(stored.size(), 1u);  // the refused import left nothing behind
  EXPECT_EQ(slurp(stored.front()), bytes);

  const ProcessRun cat = kiv({"--project", project.project(), "artifact", "cat", id});
  EXPECT_EQ(cat.exit, 0) << cat.err;
  EXPECT_EQ(cat.out, bytes);  // raw, nothing added
  const ProcessRun as_json = kiv({"--project", project.project(), "--json", "artifact", "cat", id});
  EXPECT_EQ(as_json.exit, 1);
  EXPECT_EQ(as_json.err,
            "{\"code\":\"Unsupported\",\"message\":\"operation is not implemented: JSON artifact content "
            "requires UTF-8; use artifact cat without --json for raw bytes\"}\n");

  write_file(stored.front(), "log  line!");  // same size, other bytes
  const ProcessRun changed = kiv({"--project", project.project(), "artifact", "cat", id});
  EXPECT_EQ(changed.exit, 1);
  EXPECT_EQ(changed.err,
            "SourceConflict: source fingerprint conflict: registered content SHA256 does not match\n");
}

TEST(KivWork, PreparePrintsTheStageAndFailsAfterPrintingWhenContextIsIncomplete) {
  // A-4 has no next action, so its required context is incomplete.
  StatusProject project(kStatusLedger +
                        "  A-4: {title: Four, status: in_progress, goals: [G-1], acceptance: [Works]}\n");
  const ProcessRun full = kiv({"--project", project.project(), "work", "prepare", "A-1"});
  EXPECT_EQ(full.exit, 0) << full.err;
  EXPECT_TRUE(full.out.starts_with("Stage: \"prepared\"\nNext action: ")) << full.out;

  const ProcessRun summary =
      kiv({"--project", project.project(), "--json", "work", "prepare", "A-1", "--response-view", "summary"});
  EXPECT_EQ(summary.exit, 0) << summary.err;
  EXPECT_NE(
      summary.out.find("\"full_result\": {\n      \"basis\": \"fresh query; compare project_revision and "
                       "context_hash\",\n      \"branch\": null,\n      \"budget\": null,\n      "
                       "\"command\": \"work prepare\",\n      \"goals\": [],"),
      std::string::npos)
      << summary.out;

  const ProcessRun incomplete = kiv({"--project", project.project(), "work", "prepare", "A-4"});
  EXPECT_EQ(incomplete.exit, 1);
  EXPECT_TRUE(
      incomplete.out.starts_with("Stage: \"prepared\"\nNext action: \"resolve_required_context_gaps\"\n"))
      << incomplete.out;
  EXPECT_TRUE(incomplete.err.starts_with(
      "ContextIncomplete: context incomplete: resolve required context gaps before execution"))
      << incomplete.err;
  const ProcessRun json = kiv({"--project", project.project(), "--json", "work", "prepare", "A-4"});
  EXPECT_EQ(json.exit, 1);
  EXPECT_EQ(member_line(json.out, "ok"), "false");
}

namespace {

// A project whose A-1 is in progress, its store made by a first status read.
struct ProposalProject {
  ProposalProject() { first_read = kiv({"--project", project.project(), "status"}); }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", project.project()});
    return kiv(args);
  }
  // The revision `proposal list` reads, on its last line.
  uint64_t revision() const {
    const ProcessRun listed = run({"proposal", "list"});
    EXPECT_EQ(listed.exit, 0) << listed.err;
    const auto at = listed.out.rfind("Revision: ");
    return at == std::string::npos ? 0 : std::stoull(listed.out.substr(at + 10));
  }

  StatusProject project;
  ProcessRun first_read;
};

}  // namespace

// A field-update proposal made, read back and reviewed through the program;
// refused lines print nothing on stdout.
TEST(KivProposal, CreateShowListAndReviewThroughTheProgram) {
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  uint64_t n = p.revision();
  auto rev = [](uint64_t r) { return std::to_string(r); };

  const ProcessRun none = p.run({"proposal", "list"});
  ASSERT_EQ(none.exit, 0) << none.err;
  EXPECT_EQ(none.out, "Revision: " + rev(n) + "\n");

  const std::vector<std::string> create = {"proposal", "create", "--kind",   "work",
                                           "--target", "A-1",    "--intent", "Point at the report"};
  auto create_with = [&](const std::string& patch) {
    std::vector<std::string> line = create;
    line.insert(line.end(), {"--patch", patch, "--expected-revision", rev(n)});
    return p.run(line);
  };
  const ProcessRun oversized = create_with(std::string(65537, ' '));
  EXPECT_EQ(oversized.exit, 1);
  EXPECT_EQ(oversized.out, "");
  EXPECT_EQ(oversized.err, "InvalidInput: invalid input: proposal patch exceeds 64 KiB\n");

  const ProcessRun created = create_with("{\"next_action\":\"Review the report\"}");
  ASSERT_EQ(created.exit, 0) << created.err;
  EXPECT_EQ(member_line(created.out, "code"), "\"proposal_recorded\"");
  EXPECT_EQ(member_line(created.out, "ok"), "true");
  EXPECT_EQ(member_line(created.out, "write_outcome"), "\"not_requested\"");
  EXPECT_EQ(nested_text(created.out, "proposal", "status"), "draft");
  const std::string id = nested_text(created.out, "proposal", "id");
  ASSERT_EQ(id.size(), 26u) << created.out;

  const ProcessRun early = p.run({"proposal", "approve", id, "--actor", "alice", "--reason", "Looks right",
                                  "--expected-revision", rev(n + 1)});
  EXPECT_EQ(early.exit, 1);
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.err, "InvalidTransition: invalid transition: cannot Approve a Draft proposal\n");

  const ProcessRun shown = p.run({"proposal", "show", id});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(member_line(shown.out, "patch_included"), "false");
  EXPECT_EQ(member_line(shown.out, "apply_attempt"), "null");
  EXPECT_NE(shown.out.find("\n    \"fields\": [\n      \"next_action\"\n    ],\n"), std::string::npos)
      << shown.out;
  EXPECT_EQ(shown.out.find("Review the report"), std::string::npos) << shown.out;

  const ProcessRun full = p.run({"proposal", "show", id, "--full"});
  ASSERT_EQ(full.exit, 0) << full.err;
  EXPECT_EQ(member_line(full.out, "patch_included"), "true");
  EXPECT_NE(full.out.find("\"next_action\": \"Review the report\""), std::string::npos) << full.out;

  const ProcessRun listed = p.run({"proposal", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_EQ(listed.out, id + " draft Point at the report\nRevision: " + rev(n + 1) + "\n");

  // A relative patch file is the project root's, wherever the command starts.
  write_file(p.project.root() / "notes" / "patch.json", "{\"summary\":\"Do one well\"}");
  std::vector<std::string> from_file = create;
  from_file.insert(from_file.end(), {"--patch-file", "notes/patch.json", "--expected-revision", rev(n + 1)});
  const ProcessRun filed = p.run(from_file);
  ASSERT_EQ(filed.exit, 0) << filed.err;
  const std::string second = nested_text(filed.out, "proposal", "id");
  ASSERT_EQ(second.size(), 26u) << filed.out;
  const ProcessRun rejected = p.run({"proposal", "reject", second, "--actor", "alice", "--reason", "Not now",
                                     "--expected-revision", rev(n + 2)});
  ASSERT_EQ(rejected.exit, 0) << rejected.err;
  EXPECT_EQ(nested_text(rejected.out, "proposal", "status"), "rejected");
  n += 2;
  const ProcessRun too_many = p.run({"proposal", "list", "--limit", "101"});
  EXPECT_EQ(too_many.exit, 1);
  EXPECT_EQ(too_many.err, "InvalidInput: invalid input: proposal limit must be 1..100\n");

  for (const auto& [step, status, revision] :
       {std::tuple{"submit", "ready", n + 1}, std::tuple{"approve", "approved", n + 2}}) {
    const ProcessRun reviewed = p.run({"proposal", step, id, "--actor", "alice", "--reason", "Looks right",
                                       "--expected-revision", rev(revision)});
    ASSERT_EQ(reviewed.exit, 0) << step << ": " << reviewed.err;
    EXPECT_EQ(nested_text(reviewed.out, "proposal", "status"), status);
    EXPECT_EQ(member_line(reviewed.out, "project_revision"), rev(revision + 1));
    EXPECT_NE(nested_text(reviewed.out, "source_check", "fingerprint"), "<absent>") << reviewed.out;
  }

  // Apply writes the ledger; a recover then answers the finished application as it stands.
  const ProcessRun applied = p.run({"proposal", "apply", id, "--actor", "alice", "--reason", "Write it",
                                    "--expected-revision", rev(n + 3)});
  ASSERT_EQ(applied.exit, 0) << applied.err;
  EXPECT_EQ(nested_text(applied.out, "proposal", "status"), "applied") << applied.out;
  EXPECT_EQ(nested_text(applied.out, "event", "event_type"), "proposal.applied");
  EXPECT_EQ(member_line(applied.out, "write_outcome"), "\"applied\"");
  EXPECT_EQ(member_line(applied.out, "source_write_performed"), "true");
  EXPECT_TRUE(member_line(applied.out, "recovery_directory").starts_with("\".kiv/mutations/"));
  std::ifstream ledger(p.project.root() / "work.yaml", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(ledger)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("Review the report"), std::string::npos) << written;
  const uint64_t finished = p.revision();
  const ProcessRun recovered = p.run({"proposal", "recover", id, "--actor", "alice", "--reason", "Again",
                                      "--expected-revision", rev(finished)});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(member_line(recovered.out, "ok"), "true");
  EXPECT_EQ(member_line(recovered.out, "write_outcome"), "\"completed\"");
  EXPECT_EQ(member_line(recovered.out, "source_write_performed"), "false");
  EXPECT_EQ(nested_text(recovered.out, "proposal", "status"), "applied");
  EXPECT_EQ(nested_text(recovered.out, "event", "event_type"), "proposal.applied");
  EXPECT_EQ(member_line(recovered.out, "recovery_directory"), member_line(applied.out, "recovery_directory"));
  EXPECT_EQ(p.revision(), finished);
}

// A submit whose source changed after the proposal was made is recorded as a
// conflict: the answer is printed whole, then the program fails with its error.
TEST(KivProposal, SubmitOnAChangedSourcePrintsTheConflictThenFails) {
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  const ProcessRun created =
      p.run({"proposal", "create", "--kind", "work", "--target", "A-1", "--intent", "Point at the report",
             "--patch", "{\"next_action\":\"Review the report\"}", "--expected-revision",
             std::to_string(p.revision())});
  ASSERT_EQ(created.exit, 0) << created.err;
  const std::string id = nested_text(created.out, "proposal", "id");
  ASSERT_EQ(id.size(), 26u) << created.out;

  std::ofstream(p.project.root() / "work.yaml", std::ios::app) << "# edited by hand\n";
  const uint64_t revision = p.revision();
  const ProcessRun submitted = p.run({"proposal", "submit", id, "--actor", "alice", "--reason", "Ship it",
                                      "--expected-revision", std::to_string(revision)});
  EXPECT_EQ(submitted.exit, 1);
  EXPECT_EQ(member_line(submitted.out, "ok"), "false") << submitted.out;
  EXPECT_EQ(member_line(submitted.out, "source_check"), "null");
  EXPECT_EQ(nested_text(submitted.out, "proposal", "status"), "conflict");
  EXPECT_EQ(member_line(submitted.out, "project_revision"), std::to_string(revision + 1));
  // The read before the submit indexed the edit, so the bound bytes are no longer the source's.
  EXPECT_EQ(member_line(submitted.out, "code"), "\"SourceConflict\"");
  const std::string refusal =
      "source fingerprint conflict: proposal source bytes changed; create a new proposal from current facts";
  EXPECT_NE(submitted.out.find("\"message\": \"" + refusal + "\""), std::string::npos) << submitted.out;
  EXPECT_EQ(submitted.err, "SourceConflict: " + refusal + "\n");
}

// The work actions and completion of a session's work item through the
// program, each written into the ledger.
TEST(KivWork, BlockUnblockAndCompleteWriteTheLedger) {
  const ProposalProject p;
  ASSERT_EQ(p.first_read.exit, 0) << p.first_read.err;
  uint64_t n = p.revision();
  auto rev = [](uint64_t r) { return std::to_string(r); };
  auto ledger = [&p] {
    std::ifstream in(p.project.root() / "work.yaml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const ProcessRun started =
      p.run({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m", "--work", "A-1",
             "--claim", "--expected-revision", rev(n)});
  ASSERT_EQ(started.exit, 0) << started.err;
  const std::string session = nested_text(started.out, "session", "id");
  n = p.revision();

  const ProcessRun planned = p.run({"work", "block", "A-2", "--session", session, "--reason", "Server down",
                                    "--blocker", "Waiting", "--expected-revision", rev(n)});
  EXPECT_EQ(planned.exit, 1);
  EXPECT_EQ(planned.out, "");
  EXPECT_EQ(planned.err,
            "InvalidTransition: invalid transition: cannot Block work with source state Ready\n");

  const ProcessRun blocked =
      p.run({"work", "block", "A-1", "--session", session, "--reason", "Server down", "--blocker",
             "Waiting for the build server", "--expected-revision", rev(n)});
  ASSERT_EQ(blocked.exit, 0) << blocked.err;
  EXPECT_TRUE(blocked.out.starts_with("Work action: Block\nProposal: ")) << blocked.out;
  n = p.revision();
  EXPECT_NE(blocked.out.find(" (Applied)\nRevision: " + rev(n) + "\nSource outcome: applied\nReceipt: "),
            std::string::npos)
      << blocked.out;
  EXPECT_TRUE(blocked.out.ends_with("\nBound transition: InProgress \u2192 Blocked\n")) << blocked.out;
  EXPECT_NE(ledger().find("Waiting for the build server"), std::string::npos) << ledger();

  const ProcessRun unblocked =
      p.run({"--json", "work", "unblock", "A-1", "--session", session, "--reason", "Server back",
             "--next-action", "Finish it", "--expected-revision", rev(n)});
  ASSERT_EQ(unblocked.exit, 0) << unblocked.err;
  EXPECT_EQ(nested_text(unblocked.out, "event", "event_type"), "work.unblocked") << unblocked.out;
  EXPECT_EQ(nested_text(unblocked.out, "proposal", "status"), "applied");

  n = p.revision();
  const ProcessRun stale = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                  "--input", "missing.json", "--expected-revision", rev(n - 1)});
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.err,
            "RevisionConflict: revision conflict: expected " + rev(n - 1) + ", actual " + rev(n) + "\n");

  write_file(p.project.root() / "notes" / "input.json", "not json");
  const ProcessRun garbled = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                    "--input", "notes/input.json", "--expected-revision", rev(n)});
  EXPECT_EQ(garbled.exit, 1);
  EXPECT_EQ(garbled.err, "InvalidInput: invalid input: completion input does not match its schema\n");

  // A passing report of A-1, recorded as evidence the way `evidence add` records it.
  const std::string sha(40, 'a');
  const std::string report =
      "{\"version\":1,\"work_item\":\"A-1\",\"source_sha\":\"" + sha +
      "\",\"command\":\"make test\",\"scope\":[\"src\"],\"verified_at\":1700000000000,\"checks\":[{"
      "\"name\":\"unit\",\"passed\":true,\"details\":\"all pass\",\"criteria\":[\"Works\"]}]}";
  write_file(p.project.root() / "reports" / "a1.json", report);
  const std::string recorded =
      record_report_evidence(p.project.root(), "A-1", "E-1", "reports/a1.json", report, sha);
  ASSERT_EQ(recorded, "");
  write_file(p.project.root() / "notes" / "done.json",
             "{\"version\":1,\"source_sha\":\"" + sha +
                 "\",\"minimum_level\":\"locally_verified\",\"acceptance\":[{\"criterion\":\"Works\","
                 "\"evidence\":[\"E-1\"]}],\"required_evidence\":[]}");
  n = p.revision();
  const ProcessRun completed = p.run({"work", "complete", "A-1", "--session", session, "--reason", "Done",
                                      "--input", "notes/done.json", "--expected-revision", rev(n)});
  ASSERT_EQ(completed.exit, 0) << completed.err;
  EXPECT_TRUE(completed.out.starts_with("Work action: Complete\nProposal: ")) << completed.out;
  EXPECT_NE(completed.out.find(" (Applied)\nRevision: " + rev(p.revision()) + "\nSource outcome: applied\n"),
            std::string::npos)
      << completed.out;
  EXPECT_TRUE(completed.out.ends_with("\nBound transition: InProgress \u2192 Completed\n")) << completed.out;
  const std::string done = ledger();
  EXPECT_NE(done.find("status: completed, goals: [G-1]"), std::string::npos) << done;
  EXPECT_NE(done.find("reports/a1.json"), std::string::npos) << done;
}

// Source maintenance through the program: the stored list, a scan that sees an
// edit as pending, the reindex that takes it in, and a file inventory compared
// with a baseline it wrote itself.
TEST(KivSource, ListScanReindexAndInventory) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "sources";
  const std::string project = init_intake_project(root);
  if (project.empty()) GTEST_SKIP() << "git is not available";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", project});
    return kiv(args);
  };

  const ProcessRun listed = run({"source", "list"});
  ASSERT_EQ(listed.exit, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("Sources at last observation; use source scan to refresh:\n"))
      << listed.out;
  EXPECT_NE(listed.out.find("plan primary fresh r1 file://"), std::string::npos) << listed.out;
  const ProcessRun listed_json = run({"--json", "source", "list"});
  EXPECT_EQ(member_line(listed_json.out, "freshness_basis"), "\"last_scan_or_index\"");

  const ProcessRun baseline =
      kiv({"--project", project, "--json", "source", "inventory", "--include", "PLAN.md"});
  ASSERT_EQ(baseline.exit, 0) << baseline.err;
  write_file(root / "base.json", baseline.out);
  const std::vector<std::string> compare = {"source",  "inventory",  "--include",
                                            "PLAN.md", "--baseline", "base.json"};
  EXPECT_EQ(run(compare).out, "File inventory fresh: true; changed paths: 0 (0 omitted)\n");
  const uint64_t before = project_revision(project);
  std::ofstream(root / "PLAN.md", std::ios::app) << "\nMore.\n";
  EXPECT_EQ(run(compare).out,
            "File inventory fresh: false; changed paths: 1 (0 omitted)\nChanged: PLAN.md\n");
  const ProcessRun outside =
      run({"source", "inventory", "--include", "PLAN.md", "--baseline", "../base.json"});
  EXPECT_EQ(outside.exit, 1);
  EXPECT_EQ(outside.err,
            "RuleViolation: rule violation: inventory baseline must be a project-relative file\n");
  nlohmann::json extra = nlohmann::json::parse(baseline.out);
  extra["note"] = 1;
  write_file(root / "extra.json", extra.dump());
  const ProcessRun unknown = run({"source", "inventory", "--include", "PLAN.md", "--baseline", "extra.json"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_TRUE(unknown.err.starts_with("Json: ")) << unknown.err;
  EXPECT_NE(unknown.err.find("`note`"), std::string::npos) << unknown.err;

  const ProcessRun scanned = run({"source", "scan"});
  ASSERT_EQ(scanned.exit, 0) << scanned.err;
  EXPECT_NE(scanned.out.find("pending stale file://"), std::string::npos) << scanned.out;
  const ProcessRun reindexed = run({"source", "reindex"});
  ASSERT_EQ(reindexed.exit, 0) << reindexed.err;
  EXPECT_NE(reindexed.out.find("indexed fresh file://"), std::string::npos) << reindexed.out;
  EXPECT_GT(project_revision(project), before);
  EXPECT_NE(run({"source", "list"}).out.find("plan primary fresh r2 file://"), std::string::npos);
}

// Claims and hand-offs through the program: only the holder releases, a
// released claim stays released, a hand-off needs a checkpoint and then
// releases the claim, and the item's history shows what happened.
TEST(KivWork, ClaimReleaseHandoffAndHistoryThroughTheProgram) {
  const LoopProject project;
  if (project.git.exit != 0) GTEST_SKIP() << "git is not available: " << project.git.err;
  ASSERT_EQ(project.accepted.exit, 0) << project.accepted.err;
  const std::string root = project.root.string();
  auto rev = [&] { return std::to_string(project_revision(root)); };
  auto start = [&] {
    const ProcessRun started =
        project.run({"--json", "session", "start", "--agent", "a", "--provider", "p", "--model", "m",
                     "--work", "INTAKE-001", "--expected-revision", rev()});
    EXPECT_EQ(started.exit, 0) << started.err;
    return nested_text(started.out, "session", "id");
  };
  const std::string holder = start();
  const std::string other = start();

  const ProcessRun claimed = project.run(
      {"--json", "work", "claim", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  ASSERT_EQ(claimed.exit, 0) << claimed.err;
  const std::string claim = nested_text(claimed.out, "claim", "id");
  ASSERT_EQ(claim.size(), 26u) << claimed.out;

  auto release = [&](const std::string& session) {
    return project.run({"work", "release", "INTAKE-001", "--session", session, "--claim", claim,
                        "--expected-revision", rev()});
  };
  const ProcessRun foreign = release(other);
  EXPECT_EQ(foreign.exit, 1);
  EXPECT_EQ(foreign.err, "ClaimConflict: claim conflict: only the holding session can release a claim\n");
  const ProcessRun released = release(holder);
  ASSERT_EQ(released.exit, 0) << released.err;
  const ProcessRun again = release(holder);
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.err, "InvalidTransition: invalid transition: claim " + claim + " is released\n");

  const ProcessRun reclaimed =
      project.run({"work", "claim", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  ASSERT_EQ(reclaimed.exit, 0) << reclaimed.err;
  auto handoff = [&] {
    return project.run({"work", "handoff", "INTAKE-001", "--session", holder, "--expected-revision", rev()});
  };
  const ProcessRun early = handoff();
  EXPECT_EQ(early.exit, 1);
  EXPECT_NE(early.err.find("save a checkpoint with next action and open loops before handoff"),
            std::string::npos)
      << early.err;
  const ProcessRun saved = project.run({"session", "checkpoint", "--session", holder, "--context-hash",
                                        std::string(64, 'a'), "--digest", "Read the plan", "--next-action",
                                        "Draw it", "--open-loop", "x", "--expected-revision", rev()});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  const ProcessRun handed = handoff();
  ASSERT_EQ(handed.exit, 0) << handed.err;
  EXPECT_TRUE(handed.out.starts_with("Handoff: " + holder + " -> unassigned; claim released\n"))
      << handed.out;

  // A failure without details, as JSON: its code and message only, one line.
  const ProcessRun unknown = project.run({"--json", "session", "show", "01ARZ3NDEKTSV4RRFFQ69G5FAV"});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err,
            "{\"code\":\"NotFound\",\"message\":\"not found: session 01ARZ3NDEKTSV4RRFFQ69G5FAV\"}\n");

  const ProcessRun history = project.run({"--json", "work", "history", "INTAKE-001"});
  ASSERT_EQ(history.exit, 0) << history.err;
  for (const char* type : {"session.started", "work.claimed", "work.handoff"})
    EXPECT_NE(history.out.find(std::string("\"") + type + "\""), std::string::npos) << type << "\n"
                                                                                    << history.out;
}

using kiv_e2e::json_text_at;
using kiv_e2e::source_ids_and_fingerprints;

// A related batch and an organization change through the program: preview,
// the exact accept, the replay and the retained status.
TEST(KivBatch, RelatedBatchPreviewsAcceptsAndReportsItsReceipt) {
  StatusProject project("meta:\n  next_action: Start A\nwork_items:\n  - {id: A, title: A, status: ready}\n");
  write_file(project.root() / ".kiv" / "project.toml",
             "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
             "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n"
             "[[sources]]\ndomain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
             "\"markdown-directory-v1\"\n");
  const std::string decision =
      "---\nid: ADR-1\ntitle: Use SQLite\nstatus: accepted\n---\n# Use SQLite\n\n"
      "## Rationale\n\nIt is small.\n";
  write_file(project.root() / "adr" / "0001.md", decision);
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  auto sources = source_ids_and_fingerprints(project.root());
  ASSERT_TRUE(sources.contains("work.yaml") && sources.contains("0001.md"));
  const auto& [ledger_id, ledger_fp] = sources["work.yaml"];
  const auto& [doc_id, doc_fp] = sources["0001.md"];
  write_file(project.root() / "batch.json",
             R"({"version":1,"request_key":"b-1","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Tidy","change":{"kind":"related","changes":[)"
             R"({"operation":"ledger","source_id":")" +
                 ledger_id + R"(","source_fingerprint":")" + ledger_fp +
                 R"(","operations":[{"operation":"fields","target":"A","fields":{"title":"A renamed"}}]},)"
                 R"({"operation":"document","source_id":")" +
                 doc_id + R"(","source_fingerprint":")" + doc_fp +
                 R"(","edit":{"kind":"fragment","before":"It is small.","after":"It is smaller."}}]}})");
  write_file(project.root() / "bad.json", R"({"version":1,"request_key":"b-2"})");

  const ProcessRun bad = project.run({"batch", "change", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.err,
            "InvalidInput: invalid input: batch JSON requires version, request_key and a supported change\n"
            "  Member: /actor\n  Expected: a required member\n");
  const ProcessRun preview = project.run({"--json", "batch", "change", "--input", "batch.json"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(member_line(preview.out, "status"), "\"preview\"");
  const std::string revision = member_line(preview.out, "project_revision");
  const std::string fingerprint = json_text_at(preview.out, "/preview/fingerprint");
  const ProcessRun unreviewed = project.run({"batch", "change", "--input", "batch.json", "--accept"});
  EXPECT_EQ(unreviewed.exit, 1);
  EXPECT_NE(unreviewed.err.find("batch acceptance requires the exact reviewed preview and revision"),
            std::string::npos)
      << unreviewed.err;

  const std::vector<std::string> accept = {"--json",
                                           "batch",
                                           "change",
                                           "--input",
                                           "batch.json",
                                           "--accept",
                                           "--expected-preview",
                                           fingerprint,
                                           "--expected-revision",
                                           revision};
  const ProcessRun accepted = project.run(accept);
  ASSERT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
  EXPECT_EQ(member_line(accepted.out, "status"), "\"completed\"");
  EXPECT_EQ(member_line(accepted.out, "filesystem_atomic"), "false");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("A renamed"), std::string::npos);
  EXPECT_NE(slurp(project.root() / "adr" / "0001.md").find("It is smaller."), std::string::npos);
  const ProcessRun replay = project.run(accept);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  EXPECT_EQ(member_line(replay.out, "already_recorded"), "true");
  const ProcessRun status = project.run({"batch", "status", "--key", "b-1"});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("Batch change: \"completed\"\nReceipt: \".kiv/mutations/batch-"))
      << status.out;
  const ProcessRun missing = project.run({"batch", "recover", "--key", "none", "--expected-revision", "1"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.err, "NotFound: not found: batch receipt\n");

  // The organization's next action, through an explicit mapping.
  sources = source_ids_and_fingerprints(project.root());
  write_file(project.root() / "map.json", R"({"next_action":"/meta/next_action"})");
  const ProcessRun shown =
      project.run({"organization", "show", "--source", sources["work.yaml"].first, "--mapping", "map.json"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(shown.out, "Organization: preview\n");
  const ProcessRun shown_json = project.run(
      {"--json", "organization", "show", "--source", sources["work.yaml"].first, "--mapping", "map.json"});
  EXPECT_NE(shown_json.out.find("\"Start A\""), std::string::npos) << shown_json.out;
  write_file(project.root() / "org.json",
             R"({"version":1,"request_key":"o-1","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Next","source_id":")" +
                 sources["work.yaml"].first + R"(","source_fingerprint":")" + sources["work.yaml"].second +
                 R"(","mapping":{"next_action":"/meta/next_action"},"values":{"next_action":"Finish A"}})");
  const ProcessRun org_preview = project.run({"--json", "organization", "preview", "--input", "org.json"});
  ASSERT_EQ(org_preview.exit, 0) << org_preview.err;
  const std::vector<std::string> change = {"organization",
                                           "change",
                                           "--input",
                                           "org.json",
                                           "--expected-preview",
                                           json_text_at(org_preview.out, "/preview/fingerprint"),
                                           "--expected-revision",
                                           json_text_at(org_preview.out, "/preview/project_revision")};
  const ProcessRun changed = project.run(change);
  ASSERT_EQ(changed.exit, 0) << changed.err;
  EXPECT_EQ(changed.out, "Organization: completed\n");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Finish A"), std::string::npos);
  std::vector<std::string> replayed = change;
  replayed.insert(replayed.begin(), "--json");
  EXPECT_EQ(member_line(project.run(replayed).out, "replayed"), "true");
  const ProcessRun org_status = project.run({"--json", "organization", "status", "--key", "o-1"});
  ASSERT_EQ(org_status.exit, 0) << org_status.err;
  EXPECT_EQ(member_line(org_status.out, "read_only"), "true");
  const ProcessRun never = project.run({"organization", "status", "--key", "never"});
  EXPECT_EQ(never.exit, 1);
  EXPECT_EQ(never.err, "NotFound: not found: organization request\n");
  write_file(project.root() / "novalues.json",
             R"({"version":1,"request_key":"o-2","actor":{"host":"kiv-cli","subject":"me","origin":"human"},)"
             R"("reason":"Next","source_id":"x","source_fingerprint":"y","mapping":{}})");
  const ProcessRun novalues = project.run({"organization", "preview", "--input", "novalues.json"});
  EXPECT_EQ(novalues.exit, 1);
  EXPECT_EQ(
      novalues.err,
      "InvalidInput: invalid input: organization JSON requires version, request_key, actor, reason, "
      "source_id, source_fingerprint, mapping and values\n"
      "  Member: /source_id\n  Expected: a ULID: 26 Crockford base-32 characters\n  Found: string \"x\"\n");
}

// Work edits and host saves through the program: a delegated agent's edit is
// previewed, applied with the values the preview returned and replayed; a
// host request file saved by a person applies, an AI one without its
// reviewed preview is refused, and status reads the receipts back.
TEST(KivHost, WorkEditAndHostSaveThroughTheProgram) {
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  const std::vector<std::string> edit = {"work",    "edit",          "A-2",      "--request-key", "edit-1",
                                         "--actor", "agent-1",       "--reason", "Sharpen it",    "--title",
                                         "Sharper", "--next-action", "Write it"};
  auto with = [](std::vector<std::string> head, std::initializer_list<std::string> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  std::vector<std::string> json_edit = edit;
  json_edit.insert(json_edit.begin(), "--json");
  const ProcessRun preview = project.run(json_edit);
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const nlohmann::json previewed = nlohmann::json::parse(preview.out);
  EXPECT_EQ(previewed["status"], "preview");
  EXPECT_EQ(previewed["review"]["before"]["title"], "Two");
  EXPECT_EQ(slurp(project.root() / "work.yaml").find("Sharper"), std::string::npos);
  const std::string fingerprint = previewed["change"]["source_fingerprint"];
  const std::string revision = std::to_string(previewed["project_revision"].get<uint64_t>());
  const std::string reviewed = previewed["preview_fingerprint"];
  const std::string ledger = slurp(project.root() / "work.yaml");
  const ProcessRun text_preview = project.run(edit);
  ASSERT_EQ(text_preview.exit, 0) << text_preview.err;
  EXPECT_TRUE(text_preview.out.ends_with("Outcome query: kiv host status --key edit-1\n"))
      << text_preview.out;
  EXPECT_EQ(slurp(project.root() / "work.yaml"), ledger);
  const ProcessRun no_field =
      project.run({"work", "edit", "A-2", "--request-key", "edit-0", "--actor", "agent-1", "--reason", "r"});
  EXPECT_EQ(no_field.exit, 1);
  EXPECT_TRUE(no_field.err.starts_with("MutationUnsupported: ")) << no_field.err;

  const auto apply = with(edit, {"--source-fingerprint", fingerprint, "--accept", "--expected-preview",
                                 reviewed, "--expected-revision", revision});
  const ProcessRun applied = project.run(apply);
  ASSERT_EQ(applied.exit, 0) << applied.err;
  EXPECT_TRUE(applied.out.starts_with("Work edit: \"completed\"\nRequest: edit-1\n")) << applied.out;
  EXPECT_TRUE(applied.out.ends_with("Outcome query: kiv host status --key edit-1\n")) << applied.out;
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Sharper"), std::string::npos);
  std::vector<std::string> json_apply = apply;
  json_apply.insert(json_apply.begin(), "--json");
  const ProcessRun replay = project.run(json_apply);
  ASSERT_EQ(replay.exit, 0) << replay.err;
  const nlohmann::json replayed = nlohmann::json::parse(replay.out);
  EXPECT_EQ(replayed["view"], "work_edit");
  EXPECT_EQ(replayed["already_recorded"], true);
  EXPECT_EQ(replayed["actor"]["host"], "kiv-cli");
  EXPECT_EQ(replayed["actor"]["origin"], "delegated_agent");

  const ProcessRun status = project.run({"--json", "host", "status", "--key", "edit-1"});
  ASSERT_EQ(status.exit, 0) << status.err;
  const nlohmann::json inspected = nlohmann::json::parse(status.out);
  EXPECT_EQ(inspected["current_source"], "after");
  EXPECT_EQ(inspected["current_proposal"]["status"], "applied");

  // A host request file naming the ledger as it is now.
  const ProcessRun fresh = project.run({"--json", "work", "edit", "A-3", "--request-key", "probe", "--actor",
                                        "a", "--reason", "r", "--title", "x"});
  ASSERT_EQ(fresh.exit, 0) << fresh.err;
  const nlohmann::json probed = nlohmann::json::parse(fresh.out);
  const std::string now = probed["change"]["source_fingerprint"];
  const std::string current = std::to_string(probed["project_revision"].get<uint64_t>());
  auto request = [&](const std::string& origin) {
    return nlohmann::json{{"version", 1},
                          {"request_key", "host-" + origin},
                          {"actor", {{"host", "editor"}, {"subject", "ana"}, {"origin", origin}}},
                          {"reason", "Saved in the editor"},
                          {"change",
                           {{"operation", "fields"},
                            {"kind", "work_item"},
                            {"target", "A-3"},
                            {"source_fingerprint", now},
                            {"fields", {{"summary", "Saved by hand"}}}}}}
        .dump();
  };
  write_file(project.root() / "ai.json", request("ai_accepted"));
  write_file(project.root() / "human.json", request("human"));
  const ProcessRun ai = project.run({"host", "save", "--input", "ai.json", "--expected-revision", current});
  EXPECT_EQ(ai.exit, 1);
  EXPECT_NE(ai.err.find("AI application requires the exact reviewed host preview"), std::string::npos)
      << ai.err;
  const ProcessRun previewed_host = project.run({"host", "preview", "--input", "human.json"});
  ASSERT_EQ(previewed_host.exit, 0) << previewed_host.err;
  EXPECT_EQ(previewed_host.out, "Host save: \"preview\"\n");
  const ProcessRun saved =
      project.run({"host", "save", "--input", "human.json", "--expected-revision", current});
  ASSERT_EQ(saved.exit, 0) << saved.err;
  EXPECT_EQ(saved.out, "Host save: \"completed\"\n");
  EXPECT_NE(slurp(project.root() / "work.yaml").find("Saved by hand"), std::string::npos);
  const ProcessRun recovered =
      project.run({"host", "recover", "--key", "host-human", "--expected-revision", current});
  ASSERT_EQ(recovered.exit, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "Host save: \"completed\"\n");
  const ProcessRun unknown =
      project.run({"host", "recover", "--key", "never", "--expected-revision", current});
  EXPECT_EQ(unknown.exit, 1);
  EXPECT_EQ(unknown.err, "NotFound: not found: host save request\n");
  write_file(project.root() / "bad.json", "{\"version\":1}");
  const ProcessRun bad = project.run({"host", "preview", "--input", "bad.json"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_NE(bad.err.find("host JSON requires version, request_key, actor, reason and one supported change"),
            std::string::npos)
      << bad.err;
}

// The request roads of work create, batch and host through the program: the
// preview line of a creation from options, every misread creation file the
// one creation message, a bad batch file refused before any store is looked
// for, a host request behind the store's own error, and revisions read as
// the grammar reads numbers.
TEST(KivRequests, CreationBatchAndHostFilesTakeTheirOwnRoads) {
  StatusProject project;
  ASSERT_EQ(project.run({"--json", "status"}).exit, 0);
  const ProcessRun preview = project.run({"work", "create", "--title", "T", "--request-key", "k1"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(preview.out, "Work creation: \"preview\"\nWork key: null\nReceipt: null\n");

  const std::string creation_message =
      "InvalidInput: invalid input: creation JSON requires version, request_key, title and optional "
      "source_id\n";
  struct Misread {
    const char* name;
    std::string bytes;
    std::string details;  // the report's lines after the message
  };
  const Misread misread[] = {
      {"extra.json", R"({"version":1,"request_key":"k","title":"t","source_id":null,"note":"x"})",
       "  Member: /note\n  Expected: a member named one of `version`, `request_key`, `title`, `source_id`, "
       "`fields`\n  Found: an unknown member\n"},
      {"twice.json", R"({"version":1,"request_key":"k","request_key":"k2","title":"t"})",
       "  Member: /request_key\n  Expected: the member given once\n  Found: the member given twice\n"},
      {"trailing.json", R"({"version":1,"request_key":"k","title":"t"} x)", ""},
  };
  for (const Misread& m : misread) {
    SCOPED_TRACE(m.name);
    write_file(project.root() / m.name, m.bytes);
    const ProcessRun refused = project.run({"work", "create", "--input", m.name});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, creation_message + m.details);
  }

  // A folder with a manifest but no store yet.
  TempDir bare;
  write_file(bare.path() / ".kiv" / "project.toml", "[project]\nname = \"demo\"\n");
  write_file(bare.path() / "bad.json", R"({"version":1})");
  auto in_bare = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", bare.path().string()});
    return kiv(args);
  };
  const ProcessRun batch = in_bare({"batch", "change", "--input", "bad.json"});
  EXPECT_EQ(batch.exit, 1);
  EXPECT_EQ(batch.err,
            "InvalidInput: invalid input: batch JSON requires version, request_key and a supported change\n"
            "  Member: /request_key\n  Expected: a required member\n");
  EXPECT_FALSE(fs::exists(bare.path() / ".kiv" / "state.db"));
  const ProcessRun host = in_bare({"host", "save", "--input", "bad.json", "--expected-revision", "+7"});
  EXPECT_EQ(host.exit, 1);
  EXPECT_EQ(host.err.find("host JSON requires"), std::string::npos) << host.err;
  EXPECT_EQ(in_bare({"host", "save", "--input", "bad.json", "--expected-revision", "-1"}).exit, 2);
}

// Runs the built `kiv` as a user would and checks what it prints where, and
// its exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evidence_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
      "InvalidInput: invalid input: document JSON requires version, request_key and a supported change\n");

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

  const ProcessRun accepted =
      kiv({"--project", project.project(), "document", "change", "--input", "draft.json", "--accept",
           "--expected-preview", fingerprint, "--expected-revision", revision});
  ASSERT_EQ(accepted.exit, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "Document change: \"completed\"\n");
  EXPECT_NE(slurp(project.root() / "adr" / "0001.md").find("status: proposed"), std::string::npos);
  const ProcessRun inspected =
      kiv({"--project", project.project(), "--json", "document", "status", "--key", "d-1"});
  ASSERT_EQ(inspected.exit, 0) << inspected.err;
  EXPECT_EQ(member_line(inspected.out, "current_source"), "\"after\"");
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
  auto refused = [](std::string words) {
    return Stream{Expect::Exact, "Unsupported: operation is not implemented: " + words + "\n"};
  };
  check_cases({
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--", "tool", "--json"},
       1,
       kNothing,
       refused("execution run")},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "tool"}, 2, kNothing, usage},
      {{"execution", "run", "--session", ulid, "--key", "K", "--purpose", "P", "--"}, 2, kNothing, usage},
      {{"--project", "R", "execution", "worker", ulid}, 1, kNothing, refused("execution worker")},
      {{"event", "history", "--work", "W", "--source", "S"}, 2, kNothing, usage},
      {{"event", "history", "--branch", ulid, "--main"}, 2, kNothing, usage},
      {{"event", "history", "--work", "W", "--session", ulid}, 1, kNothing, refused("event history")},
      {{"object", "show", "Work", "K"},
       2,
       kNothing,
       {Expect::Contains, "[possible values: goal, plan, rule, work, checkpoint]"}},
      {{"object", "show", "work_item", "K"}, 1, kNothing, refused("object show")},
      {{"object", "show", "K", "work"}, 2, kNothing, usage},
      {{"object", "list", "work_item"}, 2, kNothing, usage},
      {{"object", "list", "goal", "--scope", "ALL"}, 2, kNothing, usage},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--content"}},
      {{"source", "show", "R", "--start-line", "3", "--end-line", "9", "--content"},
       1,
       kNothing,
       refused("source show")},
      {{"source", "show", "R", "--content", "--end-line", "9"},
       2,
       kNothing,
       {Expect::Contains, "--start-line"}},
      {{"source", "history", "R", "--after-revision", "0", "--cursor", "C"}, 2, kNothing, usage},
      {{"source", "history", "R", "--cursor", "C"}, 1, kNothing, refused("source history")},
      {{"source", "changes", "--cursor", "C"}, 2, kNothing, {Expect::Contains, "--through-revision"}},
      {{"source", "changes", "--cursor", "C", "--through-revision", "40"},
       1,
       kNothing,
       refused("source changes")},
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
       refused("source relocate")},
      {{"organization", "change", "--input", "f", "--expected-preview", "p"},
       2,
       kNothing,
       {Expect::Contains, "--expected-revision"}},
      {{"runtime"}, 2, kNothing, {Expect::Prefix, "Inspect, back up and explicitly restore"}},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p"},
       2,
       kNothing,
       {Expect::Contains, "--offline"}},
      {{"runtime", "restore", "--backup", "b", "--expected-preview", "p", "--offline"},
       1,
       kNothing,
       refused("runtime restore")},
      {{"workspace"}, 2, kNothing, {Expect::Prefix, "Share tracked project files"}},
      {{"workspace", "--config", "c.toml"}, 2, kNothing, {Expect::Contains, "requires a subcommand"}},
      {{"workspace", "drop"}, 2, kNothing, usage},
      {{"workspace", "credential", "set", "--input", "f", "--stdin"}, 2, kNothing, usage},
      {{"workspace", "publish", "--dry-run=yes"}, 2, kNothing, usage},
      {{"workspace", "--config", "c.toml", "sync"}, 1, kNothing, refused("workspace sync")},
      {{"artifact", "add", "f", "--type", "t", "--mime", "m", "--source-event", ulid, "--expected-revision",
        "1"},
       1,
       kNothing,
       refused("artifact add")},
      {{"artifact", "show", ulid.substr(1)}, 2, kNothing, {Expect::Contains, "invalid length"}},
      {{"decision", "show", "not-a-ulid"}, 1, kNothing, refused("decision show")},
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
      {with(edit, {"--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "3"}),
       1,
       kNothing,
       {Expect::Exact, unsupported + "work edit\n"}},
      {with(edit, {"--source-fingerprint", "F", "--expected-preview", "P", "--expected-revision", "1.5"}), 2,
       kNothing, usage},
      {{"work", "handoff", "W", "--expected-revision", "3", "--ttl-ms", "5"}, 2, kNothing, usage},
      {{"--project", no_project.path().string(), "work", "handoff", "W", "--expected-revision", "3",
        "--ttl-ms", "5", "--to-session", ulid},
       1,
       kNothing,
       {Expect::Prefix, "SourceUnavailable: source unavailable: "}},
      {{"work", "prepare", "W", "--response-view", "action"},
       1,
       kNothing,
       {Expect::Exact, unsupported + "work prepare\n"}},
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
      {{"context", "compile", "--checkpoint", ulid},
       1,
       kNothing,
       {Expect::Exact, unsupported + "context compile\n"}},
      {{"context", "compile", "--after-revision", "5"},
       1,
       kNothing,
       {Expect::Exact, unsupported + "context compile\n"}},
      {{"branch", "context", "X", "--branch", "Y"}, 2, kNothing, usage},
      {{"--json", "branch", "close", "X", "--input", "f", "--actor", "a", "--reason", "r",
        "--expected-revision", "1"},
       1,
       kNothing,
       {Expect::Exact, "{\"code\":\"Io\",\"message\":\"f: No such file or directory\"}\n"}},
      {{"--json", "branch", "delta", "X"},
       1,
       kNothing,
       {Expect::Exact,
        "{\"code\":\"Unsupported\",\"message\":\"operation is not implemented: branch delta\"}\n"}},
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

  const ProcessRun stale = started_at(n, false);
  EXPECT_EQ(stale.exit, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "RevisionConflict: revision conflict: expected " + rev(n) + ", actual " + rev(n + 3) + "\n");

  const ProcessRun ended =
      in_project({"session", "end", "--outcome", "ended", "--expected-revision", rev(n + 3)});
  ASSERT_EQ(ended.exit, 0) << ended.err;
  EXPECT_EQ(ended.out, "Session: " + session + " (ended)\nClosed claims: [\"" + claim +
                           "\"]\nRevision: " + rev(n + 4) + "\n");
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
  EXPECT_TRUE(
      text.out.ends_with("Findings: 0\nNo repair was applied. Select one named repair with "
                         "--expected-revision and --reason when appropriate.\n"))
      << text.out;

  const ProcessRun database_only = kiv({"--project", project, "doctor", "--database-only"});
  EXPECT_EQ(database_only.exit, 0) << database_only.err;
  EXPECT_EQ(database_only.out, "Database only\nSchema: 7\nIntegrity: ok\nForeign-key violations: 0\n");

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
  for (const char* file : {"partial.json", "PLAN.md"}) {
    const ProcessRun refused = kiv({"--project", project, "work", "manage", "--input", file});
    EXPECT_EQ(refused.exit, 1) << file;
    EXPECT_EQ(refused.err,
              "InvalidInput: invalid input: management input requires work, session, expected_revision, "
              "request_key, contract_fingerprint and observation\n")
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

  // Apply writes the ledger; a second apply and a recover find nothing to do.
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
  const ProcessRun recovered = p.run({"proposal", "recover", id, "--actor", "alice", "--reason", "Again",
                                      "--expected-revision", rev(p.revision())});
  EXPECT_EQ(recovered.exit, 1);
  EXPECT_EQ(recovered.err,
            "InvalidTransition: invalid transition: cannot RequireManualApply a Applied proposal\n");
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

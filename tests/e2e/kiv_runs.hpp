// The command lines the end-to-end tests run through the built `kiv`: one
// line as a user runs it, a table of lines with what each prints where, and
// the test projects that the tests of several command trees share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/testing/temp_directory_at.hpp"
#include "process_run.hpp"
#include "source_rows.hpp"

namespace kiv_e2e {

// `kiv` with `args`, run as a user runs it.
inline ProcessRun kiv(const std::vector<std::string>& args) {
  return run_program(KIV_BINARY, KIV_BINARY, args);
}

// What a case expects of one output stream: nothing, exactly a text, a text
// it starts with, or one it holds.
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

// One command line, the exit code it ends with and what it prints where.
struct Case {
  std::vector<std::string> args;
  int exit;
  Stream out;
  Stream err;
};

inline const Stream kNothing{Expect::Empty};

// The temporary folder of the commands a test runs, its own while the value lives.
class CommandsTempDir {
 public:
  CommandsTempDir() = default;
  CommandsTempDir(const CommandsTempDir&) = delete;
  CommandsTempDir& operator=(const CommandsTempDir&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  // The names of the folders and files the commands left in it.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename());
    return names;
  }

 private:
  TempDir dir_{"kiv-e2e-commands-"};
  kiv::platform::testing::TempDirectoryAt pointed_{dir_.path()};
};

// Runs each case's line and checks its exit code and both streams.
inline void check_cases(const std::vector<Case>& cases) {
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

// A project as init leaves it: a manifest, its ledger and a store. An empty
// file is an empty SQLite database, which the refreshing open brings to the
// current schema and fills from the ledger.
inline const std::string kStatusLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: in_progress, goals: [G-1], acceptance: [Works], next_action: Go on}\n"
    "  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n"
    "  A-3: {title: Three, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

class StatusProject {
 public:
  explicit StatusProject(const std::string& ledger = kStatusLedger) {
    root_ = std::filesystem::canonical(dir_.path());
    write_file(root_ / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
               "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write_file(root_ / "work.yaml", ledger);
    write_file(root_ / ".kiv" / "state.db", "");
  }
  std::string project() const { return root_.string(); }
  const std::filesystem::path& root() const { return root_; }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", project()});
    return kiv(args);
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

// The revision a pretty JSON output reports at its top level.
inline uint64_t reported_revision(const ProcessRun& run) {
  EXPECT_NE(member_line(run.out, "project_revision"), "<absent>") << run.out << run.err;
  return std::stoull("0" + member_line(run.out, "project_revision"));
}

// The revision after `status` has brought the project's sources in.
inline uint64_t refreshed_revision(const std::string& root) {
  return reported_revision(kiv({"--project", root, "--json", "status"}));
}

// A Git repository with a plan of two sections that init brought under care,
// and the command lines run in it.
struct LoopProject {
  LoopProject() {
    std::filesystem::create_directory(root);
    git = run_program("/usr/bin/git", "git", {"-C", root.string(), "init", "-q"});
    if (git.exit != 0) return;
    write_file(root / "PLAN.md", "# Design\n\nDraw it.\n\n# Build\n\nMake it.\n");
    accepted = kiv({"--project", root.string(), "init", "--accept"});
  }
  ProcessRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--project", root.string()});
    return kiv(args);
  }

  TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path()) / "loop";
  ProcessRun git;
  ProcessRun accepted;
};

// A project made as a user makes one: `git init`, then `kiv init` previewed
// and accepted; its intake ledger holds INTAKE-001 to INTAKE-004. Empty when
// git is unavailable.
inline std::string init_intake_project(const std::filesystem::path& root) {
  std::filesystem::create_directory(root);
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

// The project's revision as the read-only doctor sees it.
inline uint64_t project_revision(const std::string& project) {
  const ProcessRun doctor = kiv({"--project", project, "--json", "doctor"});
  EXPECT_EQ(doctor.exit, 0) << doctor.err;
  const std::string revision = member_line(doctor.out, "project_revision");
  return revision.empty() || revision[0] < '0' || revision[0] > '9' ? 0 : std::stoull(revision);
}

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

}  // namespace kiv_e2e

// The workspace exchange through the built `kiv`, killed at every step: two
// machines on one shared folder, each run started from the same folders and
// killed on entry to its N-th call of one kind by the preloaded injection
// library (libs/runtime/testing/crash_inject.c), then judged by what the other
// machine takes and by what a rerun leaves. Each is the kill loops' one
// harness (runtime/testing/crash_runs.hpp), held to the tracer and to every
// kill point its counting run made. With one transfer worker every call runs
// on the main thread, so the count is the process's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process_run.hpp"
#include "runtime/testing/crash_runs.hpp"

namespace {

namespace fs = std::filesystem;
using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;
using kiv_e2e::TempDir;

// Each kind of call that moves a write forward, counted apart. A folder's
// creation is left out: the exchange creates them on the way to a write, and
// a kill there leaves what a kill at that write leaves.
constexpr const char* kKillCalls[] = {"write",    "fsync",     "fdatasync", "syncfs",  "rename",
                                      "renameat", "renameat2", "unlink",    "unlinkat"};

std::vector<std::string> kiv_line(const fs::path& project, std::vector<std::string> args) {
  args.insert(args.begin(), {"--project", project.string()});
  return args;
}

ProcessRun run_kiv(const fs::path& project, std::vector<std::string> args) {
  return kiv_e2e::run_program(KIV_BINARY, kiv_line(project, std::move(args)));
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file below `folder`, dot names included, relative and "/"-separated.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(folder).generic_string());
  std::sort(found.begin(), found.end());
  return found;
}

// A staged write of the exchange, in this build's form or the one before it.
bool is_staged(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return (name.starts_with('.') && name.ends_with(".kiv-tmp")) ||
         name.find(".ThreadId(") != std::string::npos;
}

std::vector<std::string> staged_below(const fs::path& folder) {
  std::vector<std::string> staged;
  for (const std::string& path : files_below(folder))
    if (is_staged(path)) staged.push_back(path);
  return staged;
}

std::string workspace_config(const std::string& host) {
  return "[project]\nkey = \"k\"\nhost = \"" + host +
         "\"\ntrack = [\"notes\"]\n[store]\npath = \"../shared\"\nconcurrency = 1\n";
}

// Machines `a` and `b` beside the shared folder; the tracked files have two
// versions, v1 that both machines hold and v2 that `a` has written since.
class KivWorkspaceCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kiv::runtime::testing::crash_injection_usable())
      GTEST_SKIP() << "the crash injection library is not built";
    write_file(at("a/remote_workspace.toml"), workspace_config("a"));
    write_file(at("b/remote_workspace.toml"), workspace_config("b"));
    for (const auto& [path, bytes] : versions(1)) write_file(at("a/notes") / path, bytes);
    ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
    ASSERT_EQ(kiv("b", {"workspace", "sync"}).exit, 0);
    for (const auto& [path, bytes] : versions(2)) write_file(at("a/notes") / path, bytes);
  }

  fs::path at(const std::string& path) const { return dir_.path() / path; }
  ProcessRun kiv(const std::string& machine, std::vector<std::string> args) const {
    return run_kiv(at(machine), std::move(args));
  }

  // The tracked files at a version: one changes and one is new in v2, two stay;
  // bodies of a few kilobytes, so a half-written one is told apart.
  static std::map<std::string, std::string> versions(int version) {
    std::map<std::string, std::string> files;
    files["f1.md"] = std::string(3000, 'a') + " v" + std::to_string(version) + "\n";
    files["f2.md"] = std::string(3000, 'b') + "\n";
    files["sub/s.md"] = "steady\n";
    if (version == 2) files["sub/new.md"] = std::string(2000, 'n') + "\n";
    return files;
  }

  // Every tracked file of a machine is whole at v1 or at v2 (what a killed
  // write staged beside them is no tracked file).
  void expect_whole_files(const std::string& machine, const std::string& run) const {
    const auto v1 = versions(1);
    const auto v2 = versions(2);
    for (const std::string& path : files_below(at(machine + "/notes"))) {
      if (is_staged(path)) continue;
      const std::string bytes = slurp(at(machine + "/notes") / path);
      const bool old_one = v1.contains(path) && v1.at(path) == bytes;
      const bool new_one = v2.contains(path) && v2.at(path) == bytes;
      EXPECT_TRUE(old_one || new_one) << run << ": " << machine << "/notes/" << path << " holds "
                                      << bytes.size() << " bytes of neither version";
    }
  }

  // The machine's notes hold exactly v2.
  void expect_version_two(const std::string& machine, const std::string& run) const {
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : versions(2)) expected.push_back(path);
    EXPECT_EQ(files_below(at(machine + "/notes")), expected) << run;
    expect_whole_files(machine, run);
  }

  // The manifest's paths whose per-file pointer is missing or names other
  // content, read from the shared folder as the index check reads them; the
  // manifest's size in `files`.
  std::vector<std::string> pointers_out_of_step(size_t& files) const {
    const fs::path project = at("shared/projects/k");
    const auto manifest = nlohmann::json::parse(slurp(project / "manifest.json"), nullptr, false);
    std::vector<std::string> stale;
    if (!manifest.is_object() || !manifest.contains("files")) return {"(no manifest)"};
    files = manifest.at("files").size();
    for (const auto& [path, entry] : manifest.at("files").items()) {
      std::string key = path;
      for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at))
        key.replace(at, 1, "%2F");
      const auto pointer =
          nlohmann::json::parse(slurp(project / "files" / key / "current.json"), nullptr, false);
      if (!pointer.is_object() || pointer.value("sha256", "") != entry.value("sha256", "-"))
        stale.push_back(path);
    }
    return stale;
  }

  // From the kept folders each time, `line` of `machine` runs killed at every
  // step of each kind its uninterrupted run makes, and `check` judges each run.
  void kill_at_every_step(const std::string& machine, const std::vector<std::string>& line,
                          const std::function<void(const std::string& run)>& check) {
    kiv::runtime::testing::ProjectCopy pristine;
    pristine.keep(dir_.path());
    std::vector<std::string> command = kiv_line(at(machine), line);
    command.insert(command.begin(), KIV_BINARY);
    kiv::runtime::testing::kill_at_every_step(
        pristine,
        {.command = std::move(command), .check = check, .calls = kKillCalls, .kills_after_creation = false});
  }

  TempDir dir_;
};

// A publish killed anywhere leaves the other machine a sync that takes whole
// files of one version or the other, and a rerun that mends the index.
TEST_F(KivWorkspaceCrash, APublishKilledAtEveryStep) {
  kill_at_every_step("a", {"workspace", "publish"}, [&](const std::string& run) {
    // A sync that runs through is the index's check: a manifest it reads, every entry's content there.
    const ProcessRun synced = kiv("b", {"workspace", "sync"});
    ASSERT_EQ(synced.exit, 0) << run << ": " << synced.err;
    expect_whole_files("b", run);
    EXPECT_EQ(staged_below(at("b/notes")), std::vector<std::string>{}) << run;

    const ProcessRun rerun = kiv("a", {"workspace", "publish"});
    ASSERT_EQ(rerun.exit, 0) << run << ": " << rerun.err << rerun.out;
    size_t files = 0;
    EXPECT_EQ(pointers_out_of_step(files), std::vector<std::string>{}) << run;
    EXPECT_EQ(files, 4u) << run;
    EXPECT_EQ(staged_below(at("shared")), std::vector<std::string>{}) << run;
  });
}

// A sync killed anywhere leaves whole files; the next sync removes what the
// kill left staged, and a publish then sends nothing that is not a file.
TEST_F(KivWorkspaceCrash, ASyncKilledAtEveryStep) {
  ASSERT_EQ(kiv("a", {"workspace", "publish"}).exit, 0);
  kill_at_every_step("b", {"workspace", "sync"}, [&](const std::string& run) {
    expect_whole_files("b", run);
    // What the kill left staged is no tracked file, even before anything removes it.
    const ProcessRun status = kiv("b", {"--json", "workspace", "status"});
    ASSERT_EQ(status.exit, 0) << run << ": " << status.err;
    const auto rows = nlohmann::json::parse(status.out, nullptr, false).at("files");
    EXPECT_EQ(rows.size(), 4u) << run << ": " << status.out;

    const ProcessRun again = kiv("b", {"workspace", "sync"});
    ASSERT_EQ(again.exit, 0) << run << ": " << again.err;
    expect_version_two("b", run);
    EXPECT_EQ(staged_below(at("b")), std::vector<std::string>{}) << run;
    const ProcessRun published = kiv("b", {"--json", "workspace", "publish"});
    ASSERT_EQ(published.exit, 0) << run << ": " << published.err;
    const auto report = nlohmann::json::parse(published.out, nullptr, false);
    EXPECT_EQ(report.at("pushed"), nlohmann::json::array()) << run;
    EXPECT_EQ(report.at("unchanged").size(), 4u) << run << ": " << published.out;
  });
}

// A hand-off push killed anywhere never reaches another machine as a part or
// under a staged name; pushing it again sends it whole and leaves no litter.
TEST_F(KivWorkspaceCrash, AHandoffPushKilledAtEveryStep) {
  const std::string handoff = "{\"summary\": \"done\", \"notes\": \"" + std::string(20000, 'h') + "\"}";
  write_file(at("a/out/h.json"), handoff);
  const std::vector<std::string> push{"workspace", "handoff", "push", "--file", "out/h.json", "--name", "h"};
  kill_at_every_step("a", push, [&](const std::string& run) {
    const ProcessRun pulled = kiv("b", {"workspace", "handoff", "pull", "--outdir", "in"});
    ASSERT_EQ(pulled.exit, 0) << run << ": " << pulled.err;
    const std::vector<std::string> delivered = files_below(at("b/in"));
    EXPECT_TRUE(delivered.empty() || delivered == std::vector<std::string>{"a/h.json"}) << run;
    if (!delivered.empty()) {
      EXPECT_EQ(slurp(at("b/in/a/h.json")), handoff) << run;
    }

    ASSERT_EQ(kiv("a", push).exit, 0) << run;
    EXPECT_EQ(staged_below(at("shared")), std::vector<std::string>{}) << run;
    ASSERT_EQ(kiv("b", {"workspace", "handoff", "pull", "--outdir", "in"}).exit, 0) << run;
    EXPECT_EQ(files_below(at("b/in")), std::vector<std::string>{"a/h.json"}) << run;
    EXPECT_EQ(slurp(at("b/in/a/h.json")), handoff) << run;
  });
}

// A hand-off pull killed anywhere writes only whole hand-offs; the next pull
// brings the rest and removes what the kill left staged.
TEST_F(KivWorkspaceCrash, AHandoffPullKilledAtEveryStep) {
  std::map<std::string, std::string> handoffs;
  for (const char* name : {"one", "two"}) {
    handoffs[std::string("a/") + name + ".json"] =
        "{\"summary\": \"" + std::string(name) + "\", \"body\": \"" + std::string(8000, name[0]) + "\"}";
    write_file(at(std::string("a/out/") + name + ".json"), handoffs[std::string("a/") + name + ".json"]);
    ASSERT_EQ(kiv("a", {"workspace", "handoff", "push", "--file", std::string("out/") + name + ".json",
                        "--name", name})
                  .exit,
              0);
  }
  const std::vector<std::string> pull{"workspace", "handoff", "pull", "--outdir", "in"};
  kill_at_every_step("b", pull, [&](const std::string& run) {
    for (const std::string& path : files_below(at("b/in"))) {
      if (is_staged(path)) continue;
      EXPECT_TRUE(handoffs.contains(path)) << run << ": " << path;
      if (handoffs.contains(path)) {
        EXPECT_EQ(slurp(at("b/in") / path), handoffs.at(path)) << run;
      }
    }
    ASSERT_EQ(kiv("b", pull).exit, 0) << run;
    std::vector<std::string> expected;
    for (const auto& [path, bytes] : handoffs) expected.push_back(path);
    EXPECT_EQ(files_below(at("b/in")), expected) << run;
    EXPECT_EQ(staged_below(at("b/.kiv")), std::vector<std::string>{}) << run;
  });
}

}  // namespace

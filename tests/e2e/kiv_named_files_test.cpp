// Every option of either program that names a file to read, given a FIFO
// without a writer, a device without end, a directory, a link loop and a file
// far past any limit: each run ends at once with the command's own refusal of
// that file, none waits on the FIFO or fills memory from the device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_runs.hpp"

namespace kiv_named_files {
namespace {

namespace fs = std::filesystem;
using kiv_e2e::ProcessRun;

// How a refusal of a named file reads: not a regular file, too large, a link that never ends, or the
// place it must stand (a store, a backup folder, inside the project).
const std::vector<std::string> kRefusalWords = {"regular",         "exceed",
                                                "read cap",        "limit is",
                                                "maximum is",      "required 16777217",
                                                "symbolic link",   "not a database",
                                                "KIV database",    "Not a directory",
                                                "outside project", "registry is not",
                                                "JSON file",       "escapes project root",
                                                "No such file",    "unfinished backup"};

bool names_a_file_refusal(const std::string& err) {
  for (const std::string& word : kRefusalWords)
    if (err.find(word) != std::string::npos) return true;
  return false;
}

// Runs `program` with a bound on its time: a run the bound ends is a hang.
ProcessRun bounded_run(const std::string& program, const std::vector<std::string>& args,
                       const fs::path& cwd) {
  std::vector<std::string> line = {"10", program};
  line.insert(line.end(), args.begin(), args.end());
  return kiv_e2e::run_program("/usr/bin/timeout", line, cwd);
}

// Each place a `@` stands for the hostile file's name.
std::vector<std::string> with_file(std::vector<std::string> args, const std::string& file) {
  for (std::string& arg : args)
    if (arg == "@") arg = file;
  return args;
}

// The hostile file `kind` made at `path` itself: a FIFO nothing writes, a link to a device that never ends, a
// folder, a link to a link back to it, or a sparse file of 3 GiB.
void make_hostile(std::string_view kind, const fs::path& path) {
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  if (kind == "zero") fs::create_symlink("/dev/zero", path);
  if (kind == "folder") fs::create_directory(path);
  if (kind == "loop-a") {
    fs::create_symlink(path.filename().string() + "-b", path);
    fs::create_symlink(path.filename(), path.string() + "-b");
  }
  if (kind == "huge") {
    kiv_e2e::write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), 3LL << 30), 0);
  }
}

TEST(NamedFiles, EveryOptionThatNamesAFileRefusesWhatIsNoBoundedRegularFileAtOnce) {
  const kiv_e2e::StatusProject project;
  const fs::path& root = project.root();
  ASSERT_EQ(project.run({"status"}).exit, 0);
  // The hostile files, by the names the options give relative to the project.
  for (const std::string kind : {"fifo", "zero", "folder", "loop-a", "huge"}) make_hostile(kind, root / kind);
  // A shared-folder workspace, so that a hand-off reaches its file; an event for an artifact to come from.
  kiv_e2e::write_file(
      root / "remote_workspace.toml",
      "[project]\nkey = \"k\"\nhost = \"h\"\ntrack = [\"docs\"]\n\n[store]\npath = \"shared\"\n");
  fs::create_directory(root / "shared");
  const uint64_t first = kiv_e2e::refreshed_revision(project.project());
  const ProcessRun event = project.run({"--json", "event", "append", "--type", "note.x", "--summary", "s",
                                        "--expected-revision", std::to_string(first)});
  ASSERT_EQ(event.exit, 0) << event.err;
  const std::string event_id = kiv_e2e::parsed_output(event)["event"]["id"].get<std::string>();
  const std::string revision = std::to_string(first + 1);
  const ProcessRun sources = project.run({"--json", "source", "list"});
  const std::string source_id = kiv_e2e::parsed_output(sources)["sources"][0]["id"].get<std::string>();
  const std::string sha(40, 'a');
  const std::string session = "01J00000000000000000000000";

  const std::vector<std::vector<std::string>> lines = {
      {"work", "create", "--input", "@"},
      {"work", "complete", "A-1", "--session", session, "--reason", "r", "--input", "@",
       "--expected-revision", revision},
      {"work", "manage", "--input", "@"},
      {"work", "prepare-completion", "A-1", "--report", "@", "--evidence-key", "E-1", "--source-sha", sha},
      {"evidence", "add", "--input", "@", "--expected-revision", revision},
      {"document", "change", "--input", "@"},
      {"batch", "change", "--input", "@"},
      {"host", "save", "--input", "@", "--expected-revision", revision},
      {"organization", "show", "--source", source_id, "--mapping", "@"},
      {"organization", "change", "--input", "@", "--expected-preview", "x", "--expected-revision", revision},
      {"branch", "close", "b", "--input", "@", "--actor", "a", "--reason", "r", "--expected-revision",
       revision},
      {"execution", "report", "--input", "@", "--expected-revision", revision},
      {"session", "compaction", "observe", "--input", "@"},
      {"event", "append", "--type", "note.x", "--summary", "s", "--payload", "@", "--expected-revision",
       revision},
      {"proposal", "create", "--kind", "work", "--target", "A-1", "--intent", "i", "--patch-file", "@",
       "--expected-revision", revision},
      {"intake", "review", "--from-review", "@"},
      {"source", "configure", "--manifest", "@"},
      {"source", "inventory", "--include", "*", "--baseline", "@"},
      {"init", "--manifest", "@"},
      {"init", "--from-draft", "@"},
      {"artifact", "add", "--type", "t", "--mime", "text/plain", "--source-event", event_id,
       "--expected-revision", revision, "@"},
      {"doctor", "--database", "@"},
      {"runtime", "check", "--backup", "@"},
      {"workspace", "verify-index", "--config", "@"},
      {"workspace", "status", "--config", "@"},
      {"workspace", "credential", "set", "--input", "@"},
      {"workspace", "handoff", "push", "--file", "@", "--name", "n"},
  };
  for (const std::string file : {"fifo", "zero", "folder", "loop-a", "huge"}) {
    for (const std::vector<std::string>& line : lines) {
      std::vector<std::string> args = with_file(line, file);
      args.insert(args.begin(), {"--project", project.project()});
      std::string shown = "kiv";
      for (const std::string& arg : args) shown += " " + arg;
      SCOPED_TRACE(shown);
      const ProcessRun run = bounded_run(KIV_BINARY, args, root);
      ASSERT_NE(run.exit, 124) << "the command waited on its file";
      EXPECT_EQ(run.exit, 1) << run.err;
      EXPECT_TRUE(names_a_file_refusal(run.err)) << run.err;
    }
    SCOPED_TRACE(std::string("kiv-mcp --registry ") + file);
    const ProcessRun server =
        bounded_run(KIV_MCP_BINARY, {"--registry", file, "--listen", "127.0.0.1:0"}, root);
    ASSERT_NE(server.exit, 124) << "the server waited on its registry";
    EXPECT_NE(server.exit, 0);
    EXPECT_TRUE(names_a_file_refusal(server.err)) << server.err;
  }
  // Nothing was written past the event the table needed.
  EXPECT_EQ(kiv_e2e::refreshed_revision(project.project()), first + 1);

  // The files a command reads by their place, the manifest and the workspace's state, are read the same way.
  struct Place {
    fs::path file;
    std::vector<std::string> line;
  };
  const Place places[] = {{root / ".kiv" / "project.toml", {"status"}},
                          {root / ".kiv" / "workspace.json", {"workspace", "status"}}};
  for (const Place& place : places) {
    const bool existed = fs::exists(place.file);
    if (existed) fs::rename(place.file, root / "kept");
    for (const std::string file : {"fifo", "zero", "folder", "loop-a", "huge"}) {
      make_hostile(file, place.file);
      std::vector<std::string> args = place.line;
      args.insert(args.begin(), {"--project", project.project()});
      SCOPED_TRACE(place.file.string() + " -> " + file);
      const ProcessRun run = bounded_run(KIV_BINARY, args, root);
      fs::remove(place.file);
      fs::remove(place.file.string() + "-b");
      ASSERT_NE(run.exit, 124) << "the command waited on " << place.file;
      EXPECT_EQ(run.exit, 1) << run.out << run.err;
      EXPECT_TRUE(names_a_file_refusal(run.out + run.err)) << run.out << run.err;
    }
    if (existed) fs::rename(root / "kept", place.file);
  }
}

}  // namespace
}  // namespace kiv_named_files

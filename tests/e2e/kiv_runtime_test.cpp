// The runtime commands through the built `kiv` on a real project: the
// binding, backups and their checks, restore previews, restores and recovery,
// and backups and restores killed at any point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/content_review/content_review.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "injected_runs.hpp"
#include "kiv_runs.hpp"
#include "older_schema.hpp"
#include "platform/testing/temp_folders.hpp"
#include "runtime/testing/crash_runs.hpp"
#include "source/locator/file_url.hpp"
#include "source/review_archive/review_archive.hpp"
#include "store/content_review/source_review.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/connection.hpp"

namespace runtime_e2e {
namespace {

namespace fs = std::filesystem;

using namespace kiv_e2e;
// Else a bare kiv(...) is ambiguous beside the library's namespace kiv in a batch.
using kiv_e2e::kiv;

// A project without Git whose store `status` created, and the runtime
// command lines run on it.
struct RuntimeProject {
  explicit RuntimeProject(const std::string& ledger = kStatusLedger) {
    write_file(root / ".kiv" / "project.toml",
               "[project]\nname = \"demo\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
               "\"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n");
    write_file(root / "work.yaml", ledger);
    write_file(root / ".kiv" / "state.db", "");
    status = kiv_e2e::kiv({"--project", root.string(), "status"});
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

// Takes the store file from the current schema back to `version`, as the
// release that stopped there left it.
void downgrade_store(const fs::path& database, int64_t version) {
  const auto downgraded = kiv_e2e::downgrade_store(database, version);
  ASSERT_TRUE(downgraded.has_value()) << downgraded.error().text;
}

void reseal(const fs::path& backup, kiv::core::Json manifest);

// The manifest of `backup` with its program, database and runtime files bound
// to the bytes they now hold (the runtime files as the folder lists them).
kiv::core::Json rebound_manifest(const fs::path& backup) {
  kiv::core::Json manifest = kiv::core::Json::parse(slurp(backup / "snapshot.json"));
  const auto bound = [&](const std::string& payload) {
    const std::string bytes = slurp(backup / payload);
    return kiv::core::Json{{"path", payload},
                           {"sha256", kiv::core::hash::sha256_fingerprint(bytes)},
                           {"bytes", static_cast<uint64_t>(bytes.size())}};
  };
  manifest["database"] = bound("runtime/state.db");
  manifest["program"]["binary"] = bound("program/kiv.exe");
  kiv::core::Json files = kiv::core::Json::object();
  for (const auto& entry : fs::recursive_directory_iterator(backup / "runtime")) {
    const std::string name = fs::relative(entry.path(), backup / "runtime").generic_string();
    if (entry.is_regular_file() && name != "state.db") files[name] = bound("runtime/" + name);
  }
  manifest["runtime_files"] = std::move(files);
  return manifest;
}

// Seals a backup again over what its payloads now hold.
void reseal_payloads(const fs::path& backup) {
  reseal(backup, rebound_manifest(backup));
}

// Makes a backup over as the release at `version` would have sealed it:
// its database at that schema, its own program (other bytes than this one),
// the manifest naming both, sealed again.
void seal_as_older_release(const fs::path& backup, int64_t version) {
  downgrade_store(backup / "runtime" / "state.db", version);
  std::ofstream(backup / "program" / "kiv.exe", std::ios::app | std::ios::binary) << "older build";
  kiv::core::Json manifest = rebound_manifest(backup);
  manifest["schema_version"] = version;
  reseal(backup, manifest);
}

// Writes the manifest back with the seal of what it now holds.
void reseal(const fs::path& backup, kiv::core::Json manifest) {
  manifest["fingerprint"] = "";
  manifest["fingerprint"] = kiv::core::hash::sha256_fingerprint(kiv::core::json::compact(manifest));
  fs::remove(backup / "snapshot.json");
  write_file(backup / "snapshot.json", kiv::core::json::compact(manifest));
}

// Changes one letter of the project's key in the store's index of project keys, its log folded into the
// file first: every page still reads, but the index no longer agrees with its row.
void damage_key_index(const fs::path& database) {
  std::string key;
  int64_t page_size = 0;
  int64_t page = 0;
  {
    auto connection = kiv::store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    key = *connection->query_value<std::string>("SELECT external_key FROM projects");
    page_size = *connection->query_value<int64_t>("PRAGMA page_size");
    page = *connection->query_value<int64_t>(
        "SELECT pageno FROM dbstat WHERE name=(SELECT name FROM sqlite_schema WHERE type='index' AND "
        "tbl_name='projects' AND sql IS NULL ORDER BY name LIMIT 1 OFFSET 1)");
  }
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(static_cast<size_t>(page_size), '\0');
  file.seekg((page - 1) * page_size);
  file.read(bytes.data(), page_size);
  const size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  file.seekp((page - 1) * page_size + static_cast<int64_t>(at) + static_cast<int64_t>(key.size()) - 1);
  file.put(key.back() == 'z' ? 'y' : 'z');
}

// Every whole-store road checks the store beside its copy or digest and refuses one whose index
// disagrees with its rows as it did when the check ran first: a backup leaves no directory behind, the
// binding says the check failed, and a backup resealed around a damaged copy fails its check there.
TEST(KivRuntime, EveryWholeStoreRoadRefusesADamagedStore) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  damage_key_index(root / "bk" / "runtime" / "state.db");
  kiv::core::Json manifest = kiv::core::Json::parse(slurp(root / "bk" / "snapshot.json"));
  const std::string copied = slurp(root / "bk" / "runtime" / "state.db");
  manifest["database"]["sha256"] = kiv::core::hash::sha256_fingerprint(copied);
  reseal(root / "bk", manifest);
  EXPECT_EQ(
      project.run({"runtime", "check", "--backup", "bk"}).err,
      "SourceConflict: source fingerprint conflict: database identity, history or source bindings differ "
      "from snapshot\n");

  damage_key_index(root / ".kiv" / "state.db");
  const ProcessRun refused = project.run({"runtime", "backup", "--output", "bk-damaged"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "Storage: storage error: backup requires an intact current-schema database\n");
  EXPECT_FALSE(fs::exists(root / "bk-damaged"));
  EXPECT_EQ(project.run({"runtime", "binding"}).err,
            "Storage: storage error: snapshot database integrity check failed\n");
}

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
            "root: this backup was sealed for " +
                root.string() + ", not for " + copied.string() +
                "; a backup restores only at the root it was sealed for: a project moved or copied since is "
                "backed up again at its new root (`kiv runtime backup --output DIR`)\n");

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

  // Pending again, as if the restore had stopped before removing its marker
  // (the backup's database in place, not yet put in WAL mode): every store
  // open refuses, the status still answers, recovery finishes.
  fs::copy_file(root / "bk" / "runtime" / "state.db", kiv_dir / "state.db",
                fs::copy_options::overwrite_existing);
  for (const char* sidecar : {"state.db-wal", "state.db-shm"}) fs::remove(kiv_dir / sidecar);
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

// The second use of a restored project. The restore leaves the store in WAL
// mode, so its first command, a write, commits while another process holds a
// read open; it backs up and previews again. A backup holds the journals of
// earlier restores and leaves out their rollback and staged stores (those of a
// restore stopped before its journal too), which are whole databases; a backup
// that holds a rollback copy (taken before that rule) is still bound to it.
TEST(KivRuntime, ARestoredProjectWritesBacksUpAndPreviewsAgain) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  const fs::path kiv_dir = root / ".kiv";
  const uint64_t at_backup = project.revision();
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  project.write_event();
  const ProcessRun restored = project.run(
      {"runtime", "restore", "--backup", "bk", "--expected-preview", project.preview("bk"), "--offline"});
  ASSERT_EQ(restored.exit, 0) << restored.err;
  const std::string id = project.text_member(restored.out, "restore_id");
  // Byte 18 of a database file is 1 in rollback-journal mode, 2 in WAL mode.
  EXPECT_EQ(slurp(kiv_dir / "state.db").at(18), 2);
  {
    auto reader = kiv::store::sqlite::Connection::open((kiv_dir / "state.db").string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    ASSERT_TRUE(reader->exec("BEGIN"));
    ASSERT_TRUE(reader->query_value<int64_t>("SELECT count(*) FROM events"));
    const ProcessRun appended =
        project.run({"event", "append", "--type", "agent.note", "--summary", "first after the restore",
                     "--expected-revision", std::to_string(at_backup)});
    EXPECT_EQ(appended.exit, 0) << appended.err;
    ASSERT_TRUE(reader->exec("COMMIT"));
  }
  EXPECT_EQ(project.revision(), at_backup + 1);

  // What a restore stopped before its journal leaves: a rollback copy, staged parts of it and of a candidate.
  const fs::path stopped = kiv_dir / "restores" / "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  fs::create_directories(stopped / "rollback");
  fs::copy_file(kiv_dir / "state.db", stopped / "rollback" / "state.db");
  write_file(stopped / "rollback" / "state.db-wal-01ARZ3NDEKTSV4RRFFQ69G5FAW.tmp", "part");
  write_file(stopped / "candidate.db-01ARZ3NDEKTSV4RRFFQ69G5FAX.tmp", "part");
  const ProcessRun again = project.run({"runtime", "backup", "--output", "bk2"});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_NE(member_line(again.out, "excluded").find("rollback and staged stores of earlier restores"),
            std::string::npos)
      << again.out;
  const std::string journal = "restores/" + id + "/receipt.json";
  const kiv::core::Json files =
      kiv::core::Json::parse(slurp(root / "bk2" / "snapshot.json")).at("runtime_files");
  EXPECT_TRUE(files.contains(journal)) << files.dump();
  for (const auto& [name, blob] : files.items())
    EXPECT_FALSE(name.starts_with("restores/") && name != journal) << name;
  EXPECT_FALSE(fs::exists(root / "bk2" / "runtime" / "restores" / id / "rollback"));
  EXPECT_TRUE(fs::exists(kiv_dir / "restores" / id / "rollback" / "state.db"))
      << "a restore's rollback stays";

  // Both backups preview again; the left-out stores are no additional runtime files either.
  for (const char* backup : {"bk", "bk2"}) {
    const ProcessRun previewed = project.run({"runtime", "restore-preview", "--backup", backup});
    ASSERT_EQ(previewed.exit, 0) << backup << ": " << previewed.err;
    const kiv::core::Json preserved =
        kiv::core::Json::parse(previewed.out).at("preserved_additional_runtime_files");
    EXPECT_EQ(preserved.contains(journal), std::string_view(backup) == "bk") << preserved.dump();
    for (const auto& [name, blob] : preserved.items())
      EXPECT_FALSE(name.find("/rollback/") != std::string::npos ||
                   name.find("candidate.db") != std::string::npos)
          << name;
  }

  // A backup that holds the rollback copy is bound to it as to any runtime file it holds.
  fs::copy(root / "bk2", root / "bk-older", fs::copy_options::recursive);
  kiv::core::Json older = kiv::core::Json::parse(slurp(root / "bk-older" / "snapshot.json"));
  const std::string rollback = "restores/" + id + "/rollback/state.db";
  const std::string rollback_bytes = slurp(kiv_dir / rollback);
  write_file(root / "bk-older" / "runtime" / rollback, rollback_bytes);
  older["runtime_files"][rollback] = {{"path", "runtime/" + rollback},
                                      {"sha256", kiv::core::hash::sha256_fingerprint(rollback_bytes)},
                                      {"bytes", static_cast<uint64_t>(rollback_bytes.size())}};
  reseal(root / "bk-older", older);
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk-older"}).exit, 0);
  const ProcessRun bound = project.run({"runtime", "restore-preview", "--backup", "bk-older"});
  EXPECT_EQ(bound.exit, 0) << bound.err;
  std::ofstream(kiv_dir / rollback, std::ios::app | std::ios::binary) << '\0';
  EXPECT_EQ(project.run({"runtime", "restore-preview", "--backup", "bk-older"}).err,
            "SourceConflict: source fingerprint conflict: known runtime/configuration file changed or is "
            "missing: " +
                rollback + "; restore never overwrites it\n");

  // A runtime file larger than one payload may be is refused by name, before it is read.
  const fs::path big = kiv_dir / "big.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 268435457);
  const ProcessRun refused = project.run({"runtime", "backup", "--output", "bk3"});
  EXPECT_EQ(
      refused.err,
      "InvalidInput: invalid input: snapshot needs a bounded regular file: .kiv/big.bin has 268435457 bytes, "
      "over the 268435456-byte cap of one runtime file; move it out of .kiv and retry\n");
  EXPECT_FALSE(fs::exists(root / "bk3"));
}

// The project folder moved, with the backup inside it, and rebound (the rebind
// refused while a table it changes is not intact): the backup still checks
// (its database is held to its manifest, which both recorded at the old root),
// and its preview says why it cannot restore here and what serves instead; a
// backup taken at the new root checks, previews and restores, and the restored
// project takes a write.
TEST(KivRuntime, ABackupTakenBeforeTheFolderMovedStillChecksAndSaysWhereItRestores) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  const kiv::core::Json sealed = kiv::core::Json::parse(slurp(project.root / "bk" / "snapshot.json"));
  const fs::path moved = project.root.parent_path() / "moved";
  fs::rename(project.root, moved);
  const auto at = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--project", moved.string()});
    return kiv_e2e::kiv(args);
  };
  const ProcessRun before_rebind = at({"runtime", "check", "--backup", "bk"});
  EXPECT_EQ(before_rebind.exit, 0) << before_rebind.err;

  const std::vector<std::string> rebind = {"doctor",
                                           "repair",
                                           "rebind-root",
                                           "--id",
                                           sealed.at("project_id").get<std::string>(),
                                           "--expected-revision",
                                           std::to_string(sealed.at("project_revision").get<uint64_t>()),
                                           "--reason",
                                           "folder moved"};
  const auto raw_exec = [&](const std::string& sql) {
    auto c =
        kiv::store::sqlite::Connection::open((moved / ".kiv" / "state.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    ASSERT_TRUE(c->exec(sql)) << sql;
  };
  // The rebind proves the tables it changes: a source, or a record keyed by one, whose project is gone
  // refuses it.
  const struct {
    std::string table;
    std::string insert;
  } kBroken[] = {
      {"sources",
       "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
       "VALUES('01ARZ3NDEKTSV4RRFFQ69G5FAV','01ARZ3NDEKTSV4RRFFQ69G5FAW','d','primary','l','f','a','fresh')"},
      {"goals",
       "INSERT INTO goals(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
       "payload_json,updated_at,status) VALUES('01ARZ3NDEKTSV4RRFFQ69G5FAV','01ARZ3NDEKTSV4RRFFQ69G5FAW','g',"
       "'01ARZ3NDEKTSV4RRFFQ69G5FAX','{}',1,1,'{}',1,'active')"},
  };
  for (const auto& broken : kBroken) {
    raw_exec("PRAGMA foreign_keys=0; " + broken.insert);
    const ProcessRun refused = at(rebind);
    EXPECT_EQ(refused.exit, 1) << broken.table;
    EXPECT_EQ(
        refused.err,
        "Storage: storage error: repair requires an intact current database; no migration was attempted\n")
        << broken.table;
    raw_exec("DELETE FROM " + broken.table + " WHERE id='01ARZ3NDEKTSV4RRFFQ69G5FAV'");
  }
  const ProcessRun rebound = at(rebind);
  ASSERT_EQ(rebound.exit, 0) << rebound.err;
  ASSERT_EQ(at({"status"}).exit, 0);
  const ProcessRun checked = at({"runtime", "check", "--backup", "bk"});
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(member_line(checked.out, "phase"), "\"verified\"");
  const ProcessRun previewed = at({"runtime", "restore-preview", "--backup", "bk"});
  EXPECT_EQ(previewed.exit, 1);
  EXPECT_EQ(previewed.out, "");
  EXPECT_EQ(
      previewed.err,
      "SourceConflict: source fingerprint conflict: restore is bound to the original canonical project "
      "root: this backup was sealed for " +
          project.root.string() + ", not for " + moved.string() +
          "; a backup restores only at the root it was sealed for: a project moved or copied since is backed "
          "up again at its new root (`kiv runtime backup --output DIR`)\n");

  // The second use: a backup of the moved project.
  ASSERT_EQ(at({"runtime", "backup", "--output", "bk-moved"}).exit, 0);
  const uint64_t at_backup = project_revision(moved.string());
  ASSERT_EQ(at({"event", "append", "--type", "agent.note", "--summary", "after the move",
                "--expected-revision", std::to_string(at_backup)})
                .exit,
            0);
  EXPECT_EQ(at({"runtime", "check", "--backup", "bk-moved"}).exit, 0);
  const ProcessRun preview = at({"runtime", "restore-preview", "--backup", "bk-moved"});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  const ProcessRun restored = at({"runtime", "restore", "--backup", "bk-moved", "--expected-preview",
                                  project.text_member(preview.out, "fingerprint"), "--offline"});
  ASSERT_EQ(restored.exit, 0) << restored.err;
  EXPECT_EQ(project_revision(moved.string()), at_backup);
  EXPECT_EQ(at({"event", "append", "--type", "agent.note", "--summary", "after the restore",
                "--expected-revision", std::to_string(at_backup)})
                .exit,
            0);
}

// A backup folder without its seal is said to be an unfinished backup that
// can go; a folder that holds anything a backup never writes is no backup,
// and is not called one.
TEST(KivRuntime, AnUnfinishedBackupIsSaidToBeOne) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  fs::copy(root / "bk", root / "unsealed", fs::copy_options::recursive);
  fs::remove(root / "unsealed" / "snapshot.json");
  write_file(root / "unsealed" / "snapshot.json-01ARZ3NDEKTSV4RRFFQ69G5FAV.tmp", "{");
  fs::create_directory(root / "empty");
  for (const char* folder : {"unsealed", "empty"}) {
    for (const char* command : {"check", "restore-preview"}) {
      const ProcessRun refused = project.run({"runtime", command, "--backup", folder});
      EXPECT_EQ(refused.exit, 1);
      EXPECT_EQ(refused.err,
                "SourceUnavailable: source unavailable: " + (root / folder).string() +
                    ": unfinished backup: it has no snapshot.json seal, so it was stopped before it "
                    "was complete; delete this directory and run `kiv runtime backup` again\n")
          << folder << " " << command;
    }
  }
  write_file(root / "unsealed" / "notes.txt", "mine");
  const ProcessRun other = project.run({"runtime", "check", "--backup", "unsealed"});
  EXPECT_NE(other.err.find("snapshot.json: exact source path could not be opened"), std::string::npos)
      << other.err;
}

// Restores `backup` as the preview `previewed` of it reviewed: the project is back at `at_backup`.
void restore_reviewed(const RuntimeProject& project, const std::string& backup, const ProcessRun& previewed,
                      uint64_t at_backup) {
  const ProcessRun restored = project.run({"runtime", "restore", "--backup", backup, "--expected-preview",
                                           project.text_member(previewed.out, "fingerprint"), "--offline"});
  ASSERT_EQ(restored.exit, 0) << restored.err;
  EXPECT_EQ(member_line(restored.out, "project_revision"), std::to_string(at_backup));
}

// The first command on the store restored to `at_backup` is a write, which
// upgrades an older one; the refresh of the status after it finds every source
// as the backup recorded it, so the project is one revision on.
void write_first_after_restore(const RuntimeProject& project, uint64_t at_backup) {
  const ProcessRun appended = project.run({"event", "append", "--type", "agent.note", "--summary", "first",
                                           "--expected-revision", std::to_string(at_backup)});
  ASSERT_EQ(appended.exit, 0) << appended.err;
  const ProcessRun status = project.run({"--json", "status"});
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_EQ(member_line(status.out, "project_revision"), std::to_string(at_backup + 1));
}

// A backup that the release before the last schema change sealed, with its
// own program: this one checks it as intact, previews and restores it onto
// the project it upgraded since, and the restored store is upgraded by the
// first write on it, before any other command. An altered one is still
// refused, and the doctor tells an intact older store from a damaged one.
TEST(KivRuntime, ABackupOfTheSchemaBeforeRestoresAfterTheUpgrade) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  const int64_t older = kiv::store::schema::kSchemaVersion - 1;
  const uint64_t at_backup = project.revision();
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  seal_as_older_release(root / "bk", older);

  const ProcessRun checked = project.run({"runtime", "check", "--backup", "bk"});
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(kiv::core::Json::parse(checked.out).at("snapshot").at("schema_version"), older);
  fs::copy(root / "bk", root / "bk-altered", fs::copy_options::recursive);
  kiv::core::Json altered = kiv::core::Json::parse(slurp(root / "bk-altered" / "snapshot.json"));
  altered["project_revision"] = at_backup + 1;
  fs::remove(root / "bk-altered" / "snapshot.json");
  write_file(root / "bk-altered" / "snapshot.json", kiv::core::json::compact(altered));
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk-altered"}).err,
            "SourceConflict: source fingerprint conflict: unsupported or altered snapshot manifest\n");
  altered["schema_version"] = older - 1;
  altered["project_revision"] = at_backup;
  reseal(root / "bk-altered", altered);
  EXPECT_EQ(project.run({"runtime", "check", "--backup", "bk-altered"}).err,
            "Storage: storage error: database is at schema " + std::to_string(older) + ", not the schema " +
                std::to_string(older - 1) + " it was recorded at\n");

  project.write_event();
  const ProcessRun previewed = project.run({"runtime", "restore-preview", "--backup", "bk"});
  ASSERT_EQ(previewed.exit, 0) << previewed.err;
  EXPECT_EQ(member_line(previewed.out, "current_database"), "\"owned_current_schema\"");
  EXPECT_EQ(member_line(previewed.out, "history_after_restore_revision_will_be_removed"), "true");
  restore_reviewed(project, "bk", previewed, at_backup);

  // The restored store is the older one until it is upgraded; its preview says so.
  const ProcessRun again = project.run({"runtime", "restore-preview", "--backup", "bk"});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(member_line(again.out, "current_database"), "\"owned_older_schema\"");
  const ProcessRun doctor = project.run({"doctor", "--database-only"});
  EXPECT_EQ(doctor.exit, 1);
  EXPECT_EQ(doctor.err, "Storage: storage error: database is intact at schema " + std::to_string(older) +
                            ", older than this program's schema " +
                            std::to_string(kiv::store::schema::kSchemaVersion) +
                            "; the next refreshing command upgrades it (`kiv source reindex` or `kiv status` "
                            "does it now)\n");
  // The first command after the restore is a write: it upgrades the store, as a refreshing read would.
  write_first_after_restore(project, at_backup);
  project.write_event();
  EXPECT_EQ(project.revision(), at_backup + 2);
  const ProcessRun upgraded = project.run({"doctor", "--database-only"});
  EXPECT_EQ(upgraded.exit, 0) << upgraded.err;
}

// A ledger whose work item's summary the secret scan flags as a password, a
// public example its maintainer clears in a content review.
const std::string kReviewedLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, summary: \"Set password: hunter2horse in the dev config\", status: ready, goals: "
    "[G-1], acceptance: [Works], next_action: Go}\n";

// Reviews the project's ledger (the draft written outside the project, every
// finding cleared), records the review and brings the ledger in.
void review_ledger(const RuntimeProject& project) {
  const fs::path draft = project.root.parent_path() / "review.json";
  const ProcessRun drafted =
      project.run({"intake", "review", "--source", "work.yaml", "--write-draft", draft.string()});
  ASSERT_EQ(drafted.exit, 0) << drafted.err;
  kiv::core::Json review = kiv::core::Json::parse(slurp(draft));
  review["reviewer"] = "maintainer";
  review["reviewed_at"] = 1700000000000;
  for (const kiv::core::Json& finding : review["assessment"]["findings"])
    review["decisions"].push_back({{"finding_id", finding["id"]}, {"reason", "a documented example"}});
  fs::remove(draft);
  write_file(draft, review.dump(2));
  const ProcessRun recorded = project.run({"intake", "review", "--from-review", draft.string()});
  ASSERT_EQ(recorded.exit, 0) << recorded.err;
  const ProcessRun status = project.run({"status"});
  ASSERT_EQ(status.exit, 0) << status.err;
}

// Puts the project's content review, in the state folder `state` (the
// project's `.kiv`, or a backup's `runtime`), in the form a release before the
// portable one archived and stored it: the canonical root and the ledger's
// file URL, the findings named at that URL, the archive named by it, and the
// store's row holding that review.
void write_review_as_earlier_release(const fs::path& state, const fs::path& root) {
  namespace content_review = kiv::core::content_review;
  namespace review_archive = kiv::source::review_archive;
  const fs::path folder = state / "content-reviews";
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(folder)) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  auto portable = review_archive::read_source_content_review(slurp(archives[0]));
  ASSERT_TRUE(portable) << portable.error().display();
  const std::string bytes = slurp(root / "work.yaml");
  const auto url = kiv::source::locator::file_url_for_path(root / "work.yaml");
  ASSERT_TRUE(url);
  auto assessment = content_review::scan_source_content(bytes, *url);
  ASSERT_TRUE(assessment) << assessment.error().display();
  ASSERT_EQ(assessment->findings.size(), portable->assessment.findings.size());
  content_review::SourceContentReview earlier = *portable;
  earlier.project_root = root.native();
  earlier.assessment = std::move(*assessment);
  earlier.decisions.clear();
  for (size_t i = 0; i < earlier.assessment.findings.size(); ++i) {
    for (const content_review::PublicContentDecision& decision : portable->decisions) {
      if (decision.finding_id == portable->assessment.findings[i].id)
        earlier.decisions.push_back({earlier.assessment.findings[i].id, decision.reason});
    }
  }
  fs::remove(archives[0]);
  write_file(folder / review_archive::review_file_name(*url, bytes),
             review_archive::write_source_content_review(earlier));
  const kiv::core::Json receipt = kiv::core::codec::to_json(earlier);
  const auto receipt_id = kiv::store::content_review::review_receipt_id(receipt);
  ASSERT_TRUE(receipt_id);
  auto c = kiv::store::sqlite::Connection::open((state / "state.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("UPDATE source_content_reviews SET receipt_json=?1,receipt_id=?2",
                         kiv::core::json::compact(receipt), *receipt_id));
  EXPECT_EQ(c->query_value<int64_t>("SELECT changes()").value_or(0), 1);
}

// An earlier release: the schema it left its store at, and whether the
// project holds a content review in the form that release archived and stored.
struct EarlierRelease {
  int64_t schema;
  bool reviewed;
};

// Every schema this program still upgrades that holds a project (the first had
// no project rows: no backup was ever taken of it), and the last two with a
// content review.
std::vector<EarlierRelease> earlier_releases() {
  std::vector<EarlierRelease> releases;
  for (const int64_t version : kiv::store::schema::upgradable_versions())
    if (version > 1) releases.push_back({version, false});
  releases.push_back({kiv::store::schema::kSchemaVersion - 1, true});
  releases.push_back({kiv::store::schema::kSchemaVersion, true});
  return releases;
}

class KivEarlierRelease : public ::testing::TestWithParam<EarlierRelease> {};

// A store and its backup as an earlier release left them. The backup checks,
// previews and restores; the restored store takes its first write (which
// upgrades it) without the reviewed source being projected again; the project
// backs up and previews again, and the earlier backup still previews.
TEST_P(KivEarlierRelease, AStoreAndItsBackupRestore) {
  const EarlierRelease release = GetParam();
  const RuntimeProject project(release.reviewed ? kReviewedLedger : kStatusLedger);
  const fs::path& root = project.root;
  if (release.reviewed) {
    review_ledger(project);
  } else {
    ASSERT_EQ(project.status.exit, 0) << project.status.err;
  }
  const uint64_t at_backup = project.revision();
  const ProcessRun backup = project.run({"runtime", "backup", "--output", "bk"});
  ASSERT_EQ(backup.exit, 0) << backup.err;
  // The project and its backup as that release left them.
  if (release.reviewed) {
    write_review_as_earlier_release(root / ".kiv", root);
    write_review_as_earlier_release(root / "bk" / "runtime", root);
  }
  const bool older = release.schema < kiv::store::schema::kSchemaVersion;
  if (older) {
    seal_as_older_release(root / "bk", release.schema);
    downgrade_store(root / ".kiv" / "state.db", release.schema);
  } else {
    reseal_payloads(root / "bk");
  }

  const ProcessRun checked = project.run({"runtime", "check", "--backup", "bk"});
  ASSERT_EQ(checked.exit, 0) << checked.err;
  EXPECT_EQ(kiv::core::Json::parse(checked.out).at("snapshot").at("schema_version"), release.schema);
  const ProcessRun previewed = project.run({"runtime", "restore-preview", "--backup", "bk"});
  ASSERT_EQ(previewed.exit, 0) << previewed.err;
  EXPECT_EQ(member_line(previewed.out, "current_database"),
            older ? "\"owned_older_schema\"" : "\"owned_current_schema\"");
  restore_reviewed(project, "bk", previewed, at_backup);

  write_first_after_restore(project, at_backup);

  const ProcessRun again = project.run({"runtime", "backup", "--output", "bk2"});
  ASSERT_EQ(again.exit, 0) << again.err;
  EXPECT_TRUE(project.preview("bk2").starts_with("sha256:"));
  EXPECT_TRUE(project.preview("bk").starts_with("sha256:"));
}

INSTANTIATE_TEST_SUITE_P(EverySchema, KivEarlierRelease, ::testing::ValuesIn(earlier_releases()),
                         [](const ::testing::TestParamInfo<EarlierRelease>& info) {
                           return "Schema" + std::to_string(info.param.schema) +
                                  (info.param.reviewed ? "Reviewed" : "");
                         });

// A backup or a restore killed at any point never leaves a sealed manifest
// that fails its check, nor a store that no command can open, nor a private
// copy that outlives the next command; an unsealed one is said to be unfinished.
TEST(KivRuntime, KilledBackupsAndRestoresLeaveNothingHalfDone) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const CommandsTempDir temp;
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
    const ProcessRun check = project.run({"runtime", "check", "--backup", output});
    if (fs::exists(project.root / output / "snapshot.json")) {
      ++sealed;
      EXPECT_EQ(check.exit, 0) << output << ": " << check.err;
    } else if (fs::exists(project.root / output)) {
      EXPECT_NE(check.err.find(": unfinished backup: "), std::string::npos) << output << ": " << check.err;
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
  // The next command that makes a private copy sweeps what the killed ones left.
  project.preview("bk");
  EXPECT_EQ(temp.left(), std::vector<std::string>{});
  std::cout << "killed backups sealed: " << sealed << "/" << runs << "; killed restores pending: " << pending
            << "/" << runs << " (whole backup " << backup_time.count() / 1000 << " ms, restore "
            << restore_time.count() / 1000 << " ms)\n";
}

// Folders of the user's own in the commands' temporary folder, named as the
// program names its private ones, stay through every command that sweeps
// that folder: the doctor, a write, a reindex, the previews that copy the
// store (a source configuration's, a relocation's), and the check of a
// backup and the preview of a restore that upgrade a store of an older
// schema on a copy. Each of them sweeps: a private folder that the program
// made and a killed command left goes with each, and the doctor names that
// one alone.
TEST(KivSweeps, FoldersOfTheUsersStayThroughEveryCommandThatSweeps) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path& root = project.root;
  const CommandsTempDir temp;
  const int64_t older = kiv::store::schema::kSchemaVersion - 1;
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  fs::copy(root / "bk", root / "bk-older", fs::copy_options::recursive);
  seal_as_older_release(root / "bk-older", older);
  const nlohmann::json sources =
      nlohmann::json::parse(project.run({"--json", "source", "list"}).out)["sources"];
  ASSERT_EQ(sources.size(), 1u);
  write_file(root / "ledger" / "work.yaml", slurp(root / "work.yaml"));
  const std::string source = sources[0]["id"].get<std::string>();
  const std::string manifest = (root / ".kiv" / "project.toml").string();
  // Each road's line ("<revision>" stands for the revision it starts at), and whether it meets the
  // store taken back to the schema before (the last road: nothing upgrades it again).
  struct Road {
    const char* name;
    std::vector<std::string> line;
    bool older_store = false;
  };
  const Road roads[] = {
      {"doctor", {"--json", "doctor"}},
      {"a write",
       {"event", "append", "--type", "agent.note", "--summary", "s", "--expected-revision", "<revision>"}},
      {"a reindex", {"source", "reindex"}},
      {"a source configuration preview", {"source", "configure", "--manifest", manifest}},
      {"a relocation preview", {"source", "relocate", "--source", source, "--to", "ledger/work.yaml"}},
      {"the check of an older backup", {"runtime", "check", "--backup", "bk-older"}},
      {"the restore preview of an older store", {"runtime", "restore-preview", "--backup", "bk"}, true},
  };
  for (const Road& road : roads) {
    const char* name = road.name;
    std::vector<std::string> line = road.line;
    for (std::string& arg : line)
      if (arg == "<revision>") arg = std::to_string(project.revision());
    if (road.older_store) downgrade_store(root / ".kiv" / "state.db", older);
    const std::vector<fs::path> users = kiv::platform::testing::plant_users_folders(temp.path());
    const fs::path left =
        kiv::platform::testing::abandon_private_folder(temp.path(), "kiv-copy-", {{"state.db", "a copy"}})
            .path;
    ASSERT_FALSE(left.empty());
    ASSERT_TRUE(fs::exists(left / kiv::platform::private_folder_mark(left))) << name;
    const ProcessRun ran = project.run(line);
    EXPECT_EQ(ran.exit, 0) << name << ": " << ran.err << ran.out;
    EXPECT_EQ(kiv::platform::testing::users_folders_changed(users), std::vector<std::string>{}) << name;
    EXPECT_FALSE(fs::exists(left)) << name << " swept nothing";
    if (line.back() != "doctor") continue;
    const nlohmann::json report = nlohmann::json::parse(ran.out);
    std::vector<std::string> named;
    for (const nlohmann::json& finding : report["findings"])
      named.push_back(finding["code"].get<std::string>() + " " + finding["object_id"].get<std::string>());
    EXPECT_EQ(named, std::vector<std::string>{"abandoned_copy_removed " + left.string()}) << ran.out;
  }
}

// The store-sized files below `restores` that no restore keeps: a rollback
// copy or a candidate still being written under its temporary name, or a
// candidate in place (a completed restore renames its own away).
std::vector<std::string> unfinished_stagings(const fs::path& restores) {
  std::vector<std::string> found;
  if (!fs::exists(restores)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(restores)) {
    const std::string name = entry.path().filename().string();
    const bool in_rollback = entry.path().parent_path().filename() == "rollback";
    if (entry.is_regular_file() &&
        (name.starts_with("candidate.db") || (in_rollback && name.ends_with(".tmp"))))
      found.push_back(entry.path().lexically_relative(restores).generic_string());
  }
  return found;
}

// Every file below the runtime folder `kiv_dir` that a writer left under a
// temporary name: store-sized stagings, and those of a journal or marker.
std::vector<std::string> staged_left(const fs::path& kiv_dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(kiv_dir))
    if (entry.is_regular_file() && entry.path().filename().string().ends_with(".tmp"))
      found.push_back(entry.path().lexically_relative(kiv_dir).generic_string());
  std::ranges::sort(found);
  return found;
}

// Whether the restore directory holds the journal of a completed restore.
bool completed_restore(const fs::path& restore_dir) {
  std::error_code ec;
  if (!fs::exists(restore_dir / "receipt.json", ec)) return false;
  const nlohmann::json journal = nlohmann::json::parse(slurp(restore_dir / "receipt.json"), nullptr, false);
  return journal.is_object() && journal.value("phase", "") == "completed";
}

// The store-sized files below `restores` but the rollback copies of
// completed restores: the stagings above, and the copies of a restore that
// is not (or not yet) completed.
std::vector<std::string> store_sized_left(const fs::path& restores) {
  std::vector<std::string> found = unfinished_stagings(restores);
  if (!fs::exists(restores)) return found;
  for (const auto& restore : fs::directory_iterator(restores)) {
    if (!fs::is_directory(restore.path() / "rollback") || completed_restore(restore.path())) continue;
    for (const auto& copy : fs::directory_iterator(restore.path() / "rollback")) {
      const std::string relative = copy.path().lexically_relative(restores).generic_string();
      if (copy.is_regular_file() && std::ranges::find(found, relative) == found.end())
        found.push_back(relative);
    }
  }
  std::ranges::sort(found);
  return found;
}

// The rollback copies of every completed restore hold the bytes its journal
// records of the database files before it.
void expect_rollback_as_recorded(const fs::path& restores, const std::string& run) {
  if (!fs::exists(restores)) return;
  for (const auto& restore : fs::directory_iterator(restores)) {
    if (!completed_restore(restore.path())) continue;
    const nlohmann::json journal = nlohmann::json::parse(slurp(restore.path() / "receipt.json"));
    for (const auto& [name, copy] : journal["rollback"].items()) {
      EXPECT_EQ(journal["before_database"][name]["sha256"], copy["sha256"]) << run << ": " << name;
      const std::string bytes = slurp(restore.path() / copy["path"].get<std::string>());
      EXPECT_EQ(kiv::core::hash::sha256_fingerprint(bytes), copy["sha256"]) << run << ": " << name;
      EXPECT_EQ(bytes.size(), copy["bytes"]) << run << ": " << name;
    }
  }
}

// A restore killed on entry to each call of each kind it makes, each time
// from the same state: `restore-recover` after it (which finishes a pending
// one, and otherwise says that nothing is pending) leaves nothing
// store-sized in `.kiv/restores` but the rollback copies of the completed
// restore: neither a staging nor the copies of a restore killed before its
// marker, which never began; nor a file of any size under a temporary name
// anywhere in `.kiv`, a journal's or the marker's as well. Then the second
// use: a restore killed in its rollback copy, and the next restore, which
// sweeps what it left and completes; a backup of the restored project, the
// previews of both backups and a write follow. Last, a restore killed after
// its rollback copies and before its marker, and the doctor that names and
// removes those copies.
TEST(KivRuntimeCrash, RestoresKilledAtEveryCallLeaveNoStagingBehind) {
  if (!injection_usable()) GTEST_SKIP() << "the crash injection library is not built";
  const CommandsTempDir temp;
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path kiv_dir = project.root / ".kiv";
  const fs::path restores = kiv_dir / "restores";
  const uint64_t at_backup = project.revision();
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  // A connection left open keeps the log and its index beside the store, as SQLite leaves them while
  // anyone has the store open: the restore copies both to its rollback folder before its marker, where a
  // kill leaves the copies of a restore that never began.
  auto reader = kiv::store::sqlite::Connection::open((kiv_dir / "state.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->query_value<int64_t>("SELECT count(*) FROM projects"));
  project.write_event();
  const std::vector<std::string> restore = {
      "runtime", "restore", "--backup", "bk", "--expected-preview", project.preview("bk"), "--offline"};
  std::vector<std::string> line = {KIV_BINARY, "--project", project.root.string()};
  line.insert(line.end(), restore.begin(), restore.end());
  // The runtime folder every restore starts from, put back before each.
  kiv::runtime::testing::ProjectCopy saved;
  saved.keep(kiv_dir);
  *reader = kiv::store::sqlite::Connection();
  saved.restore();
  ASSERT_TRUE(fs::exists(kiv_dir / "state.db-wal"));
  ASSERT_TRUE(fs::exists(kiv_dir / "state.db-shm"));

  int runs = 0;
  int left_staged = 0;
  int left_small_staged = 0;
  int left_unbegun = 0;
  // The runtime folder as the first kill that stopped a restore in its rollback copy left it, and as the
  // first that stopped one between its rollback copies and its marker left it.
  std::optional<kiv::runtime::testing::ProjectCopy> in_rollback;
  std::optional<kiv::runtime::testing::ProjectCopy> unbegun;
  const auto judged = [&](const std::string& run) {
    ++runs;
    const bool pending = fs::exists(kiv_dir / "state.db-restore.pending");
    left_staged += unfinished_stagings(restores).empty() ? 0 : 1;
    left_small_staged += std::ranges::any_of(staged_left(kiv_dir), [](const std::string& file) {
      return file.find("/receipt-") != std::string::npos ||
             file.find("/state.db-restore.pending-") != std::string::npos;
    });
    const std::vector<std::string> left = store_sized_left(restores);
    const bool in_its_rollback = std::ranges::any_of(
        left, [](const std::string& file) { return file.find("/rollback/") != std::string::npos; });
    const bool published = std::ranges::any_of(left, [](const std::string& file) {
      return file.find("/rollback/") != std::string::npos && !file.ends_with(".tmp");
    });
    if (!in_rollback && !pending && in_its_rollback) in_rollback.emplace().keep(kiv_dir);
    if (!pending && published) {
      ++left_unbegun;
      if (!unbegun) unbegun.emplace().keep(kiv_dir);
    }
    const ProcessRun recovered = project.run({"runtime", "restore-recover", "--offline"});
    if (pending) {
      EXPECT_EQ(recovered.exit, 0) << run << ": " << recovered.err;
    } else {
      EXPECT_EQ(recovered.err, "NotFound: not found: no restore is pending; nothing to recover\n") << run;
    }
    EXPECT_EQ(store_sized_left(restores), std::vector<std::string>{}) << run;
    EXPECT_EQ(staged_left(kiv_dir), std::vector<std::string>{}) << run;
    expect_rollback_as_recorded(restores, run);
    if (pending) {
      EXPECT_EQ(project.revision(), at_backup) << run;
    }
  };
  kiv::runtime::testing::kill_at_every_step(saved, {.command = line,
                                                    .check = judged,
                                                    .calls = kiv::runtime::testing::kInjectKinds,
                                                    .kills_after_creation = false});
  if (HasFailure()) return;
  std::cout << "restores killed: " << runs << ", " << left_staged << " of them in a staging, "
            << left_small_staged << " in a staged journal or marker, " << left_unbegun
            << " after a rollback copy and before the marker\n";
  EXPECT_GT(left_staged, 0) << "no kill stopped a restore in a staging: the loop misses what it is about";
  EXPECT_GT(left_small_staged, 0) << "no kill stopped a restore in a staged journal or marker";

  ASSERT_TRUE(in_rollback) << "no kill stopped a restore in its rollback copy";
  in_rollback->restore();
  ASSERT_NE(store_sized_left(restores), std::vector<std::string>{});
  // Reviewed again: a journal the killed restore began to write is a new runtime file.
  const ProcessRun next = project.run(
      {"runtime", "restore", "--backup", "bk", "--expected-preview", project.preview("bk"), "--offline"});
  ASSERT_EQ(next.exit, 0) << next.err;
  EXPECT_EQ(store_sized_left(restores), std::vector<std::string>{});
  EXPECT_EQ(staged_left(kiv_dir), std::vector<std::string>{});
  EXPECT_EQ(project.revision(), at_backup);
  const ProcessRun again = project.run({"runtime", "backup", "--output", "bk2"});
  ASSERT_EQ(again.exit, 0) << again.err;
  project.preview("bk2");
  project.preview("bk");
  project.write_event();
  EXPECT_EQ(project.revision(), at_backup + 1);

  ASSERT_TRUE(unbegun) << "no kill stopped a restore between its rollback copy and its marker";
  unbegun->restore();
  std::vector<std::string> copies;
  for (const std::string& copy : store_sized_left(restores))
    if (!copy.ends_with(".tmp")) copies.push_back((restores / copy).string());
  ASSERT_NE(copies, std::vector<std::string>{});
  const ProcessRun named = project.run({"--json", "doctor"});
  ASSERT_EQ(named.exit, 0) << named.err << named.out;
  const nlohmann::json report = nlohmann::json::parse(named.out);
  std::vector<std::string> removed;
  for (const nlohmann::json& finding : report["findings"])
    if (finding["code"] == "abandoned_rollback_removed") removed.push_back(finding["object_id"]);
  std::ranges::sort(removed);
  EXPECT_EQ(removed, copies) << named.out;
  EXPECT_EQ(store_sized_left(restores), std::vector<std::string>{});
  EXPECT_EQ(staged_left(kiv_dir), std::vector<std::string>{});
}

// Restores one after another while other processes sweep beside them
// (`restore-recover` with nothing pending sweeps under the exclusive lease,
// and changes no database file, so the reviewed preview holds): a sweep never
// takes a running restore's rollback copies, nor a completed one's.
TEST(KivRuntime, RestoresBesideSweepsKeepTheirRollbackCopies) {
  const RuntimeProject project;
  ASSERT_EQ(project.status.exit, 0) << project.status.err;
  const fs::path restores = project.root / ".kiv" / "restores";
  ASSERT_EQ(project.run({"runtime", "backup", "--output", "bk"}).exit, 0);
  // The sweeps run only beside the restores: the write and the preview before each would meet their lease.
  std::atomic<bool> sweeping{false};
  std::atomic<bool> done{false};
  std::atomic<int> busy{0};
  std::vector<std::thread> sweepers;
  for (int i = 0; i < 2; ++i)
    sweepers.emplace_back([&] {
      while (!done) {
        ++busy;
        if (sweeping) (void)project.run({"runtime", "restore-recover", "--offline"});
        --busy;
        if (!sweeping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  const auto pause = [&] {
    sweeping = false;
    while (busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<std::string> completed;
  for (int i = 0; i < 3; ++i) {
    project.write_event();
    const std::string reviewed = project.preview("bk");
    sweeping = true;
    ProcessRun restored;
    // A sweep may hold the lease as the restore begins: then it is refused at once, and tried again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      restored =
          project.run({"runtime", "restore", "--backup", "bk", "--expected-preview", reviewed, "--offline"});
      if (restored.err.find("runtime is in use") == std::string::npos) break;
    }
    pause();
    EXPECT_EQ(restored.exit, 0) << restored.err;
    if (restored.exit == 0) completed.push_back(project.text_member(restored.out, "restore_id"));
  }
  done = true;
  for (std::thread& sweeper : sweepers) sweeper.join();
  EXPECT_EQ(completed.size(), 3u);
  for (const std::string& id : completed) {
    EXPECT_TRUE(completed_restore(restores / id)) << id;
    EXPECT_TRUE(fs::is_regular_file(restores / id / "rollback" / "state.db")) << id;
  }
  EXPECT_EQ(store_sized_left(restores), std::vector<std::string>{});
}

// A restore put back to "journal prepared, marker written": recovery finishes
// it, also after some recorded sidecars are gone (removed by the restore's own
// interrupted step), before the store was kept for the rollback, and after the
// replacement, and refuses every state it did not record.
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

  // Stopped before it kept the store for its rollback, which it does just before the replacement: the
  // recovery keeps it, then completes.
  make_pending(prepared);
  const std::string before_store = slurp(kiv_dir / "state.db");
  fs::remove(restore_dir / "rollback" / "state.db");
  const ProcessRun kept = project.run({"runtime", "restore-recover", "--offline"});
  ASSERT_EQ(kept.exit, 0) << kept.err;
  EXPECT_EQ(slurp(restore_dir / "rollback" / "state.db"), before_store);
  EXPECT_EQ(project.revision(), at_backup);

  // Stopped after the replacement, the store already the snapshot's database: it validates and completes;
  // with the old store not kept it refuses, as the rollback would be gone.
  const auto make_replaced = [&] {
    for (const char* name : {"state.db-wal", "state.db-shm", "state.db-journal"}) fs::remove(kiv_dir / name);
    fs::remove(kiv_dir / "state.db");
    fs::copy_file(project.root / "bk" / "runtime" / "state.db", kiv_dir / "state.db");
    fs::remove(restore_dir / "receipt.json");
    write_file(restore_dir / "receipt.json", prepared);
    write_file(kiv_dir / "state.db-restore.pending", id);
  };
  make_replaced();
  fs::rename(restore_dir / "rollback" / "state.db", project.root / "kept.db");
  recover_refuses("incomplete rollback snapshot");
  fs::rename(project.root / "kept.db", restore_dir / "rollback" / "state.db");
  make_replaced();
  const ProcessRun validated = project.run({"runtime", "restore-recover", "--offline"});
  ASSERT_EQ(validated.exit, 0) << validated.err;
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

}  // namespace

}  // namespace runtime_e2e

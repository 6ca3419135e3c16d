// The source maintenance and onboarding review commands through the built
// `kiv`: content review scans, drafts and archives, the exact replacement of
// the source mapping with its receipt, and source relocation with its
// receipt, pending marker and recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_run.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kiv_e2e::ProcessRun;
using kiv_e2e::slurp;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kiv-sources-XXXXXX").string();
    path_ = fs::canonical(mkdtemp(templ.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `kiv` with `args`, started in `cwd` when one is given.
ProcessRun run_in(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& cwd = {}) {
  TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProcessRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json parsed(const ProcessRun& run) {
  return Json::parse(run.out, nullptr, false);
}

const std::string kLedger =
    "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n"
    "  A-1: {title: One, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n";

std::string manifest_text(const std::string& name, const std::string& more = "") {
  return "[project]\nname = \"" + name +
         "\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
         "\"yaml-ledger-v1\"\n" +
         more;
}

const std::string kPlanSource =
    "\n[[sources]]\ndomain = \"plan\"\nrole = \"primary\"\npath = \"PLAN.md\"\nadapter = "
    "\"markdown-heading-v1\"\n";

// A folder with a ledger and a plan; `init` brings it under care with an explicit manifest.
class Project {
 public:
  explicit Project(const std::string& manifest = manifest_text("demo")) : root_(dir_.path() / "p") {
    write_file(root_ / "work.yaml", kLedger);
    write_file(root_ / "PLAN.md", "# Build\n\nMake it.\n");
    write_file(dir_.path() / "m.toml", manifest);
  }
  ProcessRun run(std::vector<std::string> args, const fs::path& cwd = {}) const {
    args.insert(args.begin(), {"--project", root_.string()});
    return run_in(KIV_BINARY, args, cwd);
  }
  ProcessRun init() const {
    return run({"init", "--manifest", (dir_.path() / "m.toml").string(), "--accept"});
  }
  const fs::path& root() const { return root_; }
  const fs::path& outside() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path root_;
};

// A scan's status "clear", "review_required" or "blocked" is a successful
// run; a draft is written relative to where kiv was started and never over a
// file; a filled review, archived, lets init take the file that stopped it.
TEST(KivIntake, ReviewScansDraftsAndArchivesThenInitAcceptsTheReviewedFile) {
  Project project(manifest_text("demo", kPlanSource));
  const fs::path root = project.root();
  write_file(root / "notes.md", "# Notes\n\nNothing to hide.\n");
  const ProcessRun clear = project.run({"intake", "review", "--source", "notes.md"});
  ASSERT_EQ(clear.exit, 0) << clear.err;
  EXPECT_EQ(parsed(clear).value("status", ""), "clear") << clear.out;
  EXPECT_TRUE(clear.out.ends_with("}\n"));

  write_file(root / "PLAN.md", "# Build\n\npassword = hunter2x\n");
  write_file(root / "creds.md", "# Db\n\ndb: postgres://user:pa55word@db.example/app\n");
  const ProcessRun blocked = project.run({"intake", "review", "--source", "creds.md"});
  ASSERT_EQ(blocked.exit, 0) << blocked.err;
  EXPECT_EQ(parsed(blocked).value("status", ""), "blocked");

  ASSERT_EQ(project.init().exit, 1);
  const fs::path cwd = project.outside() / "reviews";
  fs::create_directories(cwd);
  const ProcessRun drafted =
      project.run({"intake", "review", "--source", "PLAN.md", "--write-draft", "draft.json"}, cwd);
  ASSERT_EQ(drafted.exit, 0) << drafted.err;
  const Json result = parsed(drafted);
  EXPECT_EQ(result.value("status", ""), "review_required") << drafted.out;
  EXPECT_EQ(result.value("next_action", "").substr(0, 33), "Read the exact source locally. Re");
  const std::string draft_text = slurp(cwd / "draft.json");
  EXPECT_TRUE(draft_text.starts_with("{\n  \"project_root\": ")) << draft_text;
  EXPECT_TRUE(draft_text.ends_with("}")) << draft_text;

  // An existing draft is never replaced, and nothing is printed.
  const ProcessRun again =
      project.run({"intake", "review", "--source", "PLAN.md", "--write-draft", "draft.json"}, cwd);
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Io: ")) << again.err;
  EXPECT_EQ(slurp(cwd / "draft.json"), draft_text);

  write_file(cwd / "other.json", "{\"status\": \"clear\"}");
  const ProcessRun not_review = project.run({"intake", "review", "--from-review", "other.json"}, cwd);
  EXPECT_EQ(not_review.exit, 1);
  EXPECT_EQ(not_review.out, "");
  EXPECT_NE(not_review.err.find("invalid content review JSON"), std::string::npos) << not_review.err;

  Json review = Json::parse(draft_text);
  review["reviewer"] = "maintainer";
  review["reviewed_at"] = 1700000000000;
  for (const Json& finding : review["assessment"]["findings"])
    review["decisions"].push_back({{"finding_id", finding["id"]}, {"reason", "documented test fixture"}});
  write_file(cwd / "filled.json", review.dump(2));
  const ProcessRun archived = project.run({"intake", "review", "--from-review", "filled.json"}, cwd);
  ASSERT_EQ(archived.exit, 0) << archived.err;
  const Json receipt = parsed(archived);
  EXPECT_EQ(receipt.value("status", ""), "review_archived");
  EXPECT_EQ(receipt.value("source_sha256", ""), review["assessment"]["source_sha256"]);
  EXPECT_TRUE(fs::is_regular_file(receipt.value("receipt", ""))) << archived.out;

  const ProcessRun accepted = project.init();
  EXPECT_EQ(accepted.exit, 0) << accepted.err << accepted.out;
}

TEST(KivIntake, InspectIsTheFullStatusView) {
  Project project;
  ASSERT_EQ(project.init().exit, 0);
  const ProcessRun inspect = project.run({"--json", "intake", "inspect"});
  const ProcessRun status = project.run({"--json", "status", "--view", "full"});
  ASSERT_EQ(inspect.exit, 0) << inspect.err;
  Json a = parsed(inspect);
  Json b = parsed(status);
  // Only the moment each was generated may differ.
  for (Json* j : {&a, &b}) {
    if (j->contains("generated_at")) j->erase("generated_at");
  }
  EXPECT_EQ(a, b) << inspect.out << "\n----\n" << status.out;
}

// The fingerprint of the plan a `source configure` preview prints.
std::string preview_fingerprint(const ProcessRun& run) {
  const Json value = parsed(run);
  if (!value.is_object() || !value.contains("preview")) return "<none>";
  return value["preview"].value("fingerprint", "<none>");
}

TEST(KivSource, ConfigurePreviewsAcceptsOnceAndReportsItsReceipt) {
  Project project;
  const fs::path root = project.root();
  ASSERT_EQ(project.init().exit, 0);
  const std::string before = slurp(root / ".kiv/project.toml");
  write_file(project.outside() / "n.toml", manifest_text("demo", kPlanSource));
  const std::string manifest = (project.outside() / "n.toml").string();

  const ProcessRun preview = project.run({"source", "configure", "--manifest", manifest});
  ASSERT_EQ(preview.exit, 0) << preview.err;
  EXPECT_EQ(parsed(preview).value("status", ""), "preview");
  EXPECT_EQ(parsed(preview)["preview"].value("operation", ""), "source.configure");
  const std::string fingerprint = preview_fingerprint(preview);
  ASSERT_TRUE(fingerprint.starts_with("sha256:")) << preview.out;
  EXPECT_EQ(preview_fingerprint(project.run({"source", "configure", "--manifest", manifest})), fingerprint);
  EXPECT_FALSE(fs::exists(root / ".kiv/mutations"));

  write_file(project.outside() / "renamed.toml", manifest_text("other", kPlanSource));
  const ProcessRun renamed =
      project.run({"source", "configure", "--manifest", (project.outside() / "renamed.toml").string()});
  EXPECT_EQ(renamed.exit, 1);
  EXPECT_NE(renamed.err.find("source configure preserves project name, external_key and authority mode"),
            std::string::npos)
      << renamed.err;
  const ProcessRun unreviewed = project.run({"source", "configure", "--manifest", manifest, "--accept"});
  EXPECT_EQ(unreviewed.exit, 1);
  EXPECT_NE(
      unreviewed.err.find("source configure --accept requires --expected-preview from the reviewed preview"),
      std::string::npos)
      << unreviewed.err;

  // The mapping in place already: nothing to write, no directory.
  write_file(project.outside() / "same.toml", before);
  const std::string same = (project.outside() / "same.toml").string();
  const std::string same_fingerprint =
      preview_fingerprint(project.run({"source", "configure", "--manifest", same}));
  const ProcessRun unchanged = project.run(
      {"source", "configure", "--manifest", same, "--accept", "--expected-preview", same_fingerprint});
  ASSERT_EQ(unchanged.exit, 0) << unchanged.err;
  EXPECT_EQ(parsed(unchanged).value("write_outcome", ""), "no_change");
  EXPECT_FALSE(fs::exists(root / ".kiv/mutations" / ("source-config-" + same_fingerprint.substr(7))));

  const std::vector<std::string> accept = {"source",   "configure",          "--manifest", manifest,
                                           "--accept", "--expected-preview", fingerprint};
  write_file(root / ".kiv/mutations/source-relocation.pending", "sha256:" + std::string(64, 'a'));
  const ProcessRun pending = project.run(accept);
  EXPECT_EQ(pending.exit, 1);
  EXPECT_NE(pending.err.find("source relocation pending; recover it before configuring sources"),
            std::string::npos)
      << pending.err;
  fs::remove(root / ".kiv/mutations/source-relocation.pending");
  EXPECT_EQ(slurp(root / ".kiv/project.toml"), before);

  const ProcessRun applied = project.run(accept);
  ASSERT_EQ(applied.exit, 0) << applied.err << applied.out;
  const fs::path directory = root / ".kiv/mutations" / ("source-config-" + fingerprint.substr(7));
  EXPECT_EQ(applied.out,
            "Source configuration applied; receipt " + (directory / "receipt.json").string() + "\n");
  EXPECT_EQ(slurp(directory / "before.toml"), before);
  EXPECT_EQ(slurp(directory / "after.toml"), slurp(root / ".kiv/project.toml"));
  const Json receipt = Json::parse(slurp(directory / "receipt.json"));
  EXPECT_EQ(receipt.value("write_outcome", ""), "applied");
  EXPECT_EQ(receipt.value("ok", false), true);
  EXPECT_EQ(receipt.value("recovery_directory", ""), ".kiv/mutations/source-config-" + fingerprint.substr(7));
  EXPECT_NE(project.run({"source", "list"}).out.find("plan primary fresh"), std::string::npos);
  // The same preview again: its directory is there, so nothing is done twice.
  const ProcessRun twice = project.run(accept);
  EXPECT_EQ(twice.exit, 1);

  // Found by its digits in either case, with or without the prefix; JSON unasked.
  std::string upper = fingerprint.substr(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& given : {fingerprint, upper}) {
    const ProcessRun status = project.run({"source", "configure-status", given});
    ASSERT_EQ(status.exit, 0) << status.err;
    EXPECT_EQ(parsed(status).value("observed_configuration", ""), "after") << status.out;
    EXPECT_EQ(parsed(status).value("read_only", false), true);
  }
  std::ofstream(root / ".kiv/project.toml", std::ios::app) << "# edited by hand\n";
  const ProcessRun edited = project.run({"source", "configure-status", fingerprint});
  EXPECT_EQ(parsed(edited).value("observed_configuration", ""), "conflict_or_missing");
  EXPECT_EQ(parsed(edited).value("current_fingerprint", ""),
            "sha256:" + std::string(parsed(edited)["current_fingerprint"]).substr(7));
  EXPECT_NE(parsed(edited)["current_fingerprint"], receipt["after_fingerprint"]);

  const ProcessRun missing = project.run({"source", "configure-status", std::string(64, 'A')});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.err.find("not found: configuration receipt"), std::string::npos) << missing.err;
  const ProcessRun malformed = project.run({"source", "configure-status", "SHA256:" + upper});
  EXPECT_NE(malformed.err.find("configuration receipt requires a SHA256 preview fingerprint"),
            std::string::npos)
      << malformed.err;
}

// The inventory needs no runtime directory; a baseline over 16 MiB is refused
// by its size; a scan with an unavailable source prints, then fails.
TEST(KivSource, InventoryWithoutRuntimeStateAndAScanWithAnUnavailableSource) {
  Project project;
  const fs::path root = project.root();
  write_file(root / "docs/a.md", "# A\n");
  const ProcessRun inventory = project.run({"source", "inventory", "--include", "docs"});
  ASSERT_EQ(inventory.exit, 0) << inventory.err;
  EXPECT_TRUE(inventory.out.starts_with("File inventory: 1 files; digest ")) << inventory.out;
  EXPECT_FALSE(fs::exists(root / ".kiv"));
  write_file(root / "big.json", std::string(16777217, ' '));
  const ProcessRun big = project.run({"source", "inventory", "--include", "docs", "--baseline", "big.json"});
  EXPECT_EQ(big.exit, 1);
  EXPECT_NE(big.err.find("context budget exceeded: required 16777217, budget 16777216"), std::string::npos)
      << big.err;

  ASSERT_EQ(project.init().exit, 0);
  fs::remove(root / "work.yaml");
  const ProcessRun scan = project.run({"source", "scan"});
  EXPECT_EQ(scan.exit, 1);
  EXPECT_NE(scan.out, "");
  EXPECT_NE(scan.err.find("source operation incomplete; inspect reported issues"), std::string::npos)
      << scan.err;
}

}  // namespace
